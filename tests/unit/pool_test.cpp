#include "platform/pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/threads.h"

namespace trovik::platform {
namespace {

const ParallelOptions kOptions;

TEST(ParallelForEach, RunsEveryItemExactlyOnce) {
  for (std::size_t count : {0u, 1u, 3u, 64u, 65u, 1000u, 100000u}) {
    for (std::size_t grain : {1u, 7u, 64u}) {
      std::vector<std::atomic<int>> runs(count);
      ParallelForEach(kOptions, count, grain, [&](std::size_t i) { runs[i].fetch_add(1); });
      for (std::size_t i = 0; i < count; ++i) {
        ASSERT_EQ(runs[i].load(), 1) << "count " << count << " grain " << grain << " item " << i;
      }
    }
  }
}

TEST(ParallelForEach, SmallLoopStaysOnTheCallingThread) {
  std::set<std::thread::id> threads;
  std::mutex lock;
  ParallelForEach(kOptions, 3, 64, [&](std::size_t) {
    std::lock_guard guard(lock);
    threads.insert(std::this_thread::get_id());
  });
  EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
}

TEST(Pool, WorkTheCallerFinishedAloneDoesNotStayQueued) {
  // Each invoke queues its second action and each loop offers its items; where the caller did
  // it all itself, nothing may be left behind, or a long walk piles up spent work. An invoke
  // wakes nobody, so what it leaves would stay queued until the caller next looked for work.
  auto settle = [] {
    for (int i = 0; i < 500 && QueuedWork() != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  settle();
  std::size_t leftByInvokes = 1;
  std::atomic<int> runs{0};
  std::thread([&] {
    for (int i = 0; i < 20000; ++i) {
      ParallelInvoke([&] { runs.fetch_add(1); }, [&] { runs.fetch_add(1); });
    }
    leftByInvokes = QueuedWork();
    for (int i = 0; i < 20000; ++i) {
      ParallelForEach(kOptions, 2, 1, [&](std::size_t) { runs.fetch_add(1); });
    }
  }).join();
  EXPECT_EQ(runs.load(), 80000);
  EXPECT_EQ(leftByInvokes, 0u);
  settle();  // offers a pool thread took and passed on are its own to drop
  EXPECT_EQ(QueuedWork(), 0u);
}

TEST(ParallelForEach, CallerAloneFinishesWhenNoThreadJoins) {
  // Items wait for one another in pairs only when two threads run at once; the caller must be
  // able to finish every item alone, so nothing here may wait for a second thread.
  std::atomic<int> done{0};
  ParallelForEach(kOptions, 2000, 1, [&](std::size_t) { done.fetch_add(1); });
  EXPECT_EQ(done.load(), 2000);
}

TEST(ParallelForEach, FailureStopsNewItemsAndReachesTheCaller) {
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  EXPECT_THROW(ParallelForEach(kOptions, 100000, 1,
                               [&](std::size_t i) {
                                 started.fetch_add(1);
                                 if (i == 10) throw std::runtime_error("item failed");
                                 std::this_thread::yield();
                                 finished.fetch_add(1);
                               }),
               std::runtime_error);
  // Started items ran to their end before the failure was raised, and the loop stopped early.
  EXPECT_EQ(finished.load(), started.load() - 1);
  EXPECT_LT(started.load(), 100000);
}

TEST(ParallelInvoke, RunsBothAndRaisesEitherFailure) {
  std::atomic<int> runs{0};
  ParallelInvoke([&] { runs.fetch_add(1); }, [&] { runs.fetch_add(10); });
  EXPECT_EQ(runs.load(), 11);

  std::atomic<bool> otherRan{false};
  EXPECT_THROW(ParallelInvoke(
                   [&] { otherRan = true; },
                   [] { throw std::logic_error("second failed"); }),
               std::logic_error);
  EXPECT_TRUE(otherRan.load());
  EXPECT_THROW(ParallelInvoke(
                   [] { throw std::logic_error("first failed"); },
                   [&] { otherRan = true; }),
               std::logic_error);
}

// A tree shaped like a walk: every node invokes two actions, one of which loops over children.
void Tree(int depth, int fanout, std::atomic<long>& nodes) {
  nodes.fetch_add(1);
  if (depth == 0) return;
  ParallelInvoke(
      [] {},
      [&] {
        ParallelForEach(kOptions, static_cast<std::size_t>(fanout), 1,
                        [&](std::size_t) { Tree(depth - 1, fanout, nodes); });
      });
}

TEST(Pool, NestedLoopsVisitEveryNode) {
  std::atomic<long> nodes{0};
  Tree(6, 6, nodes);
  long expected = 0;
  for (long level = 1, i = 0; i <= 6; ++i, level *= 6) expected += level;
  EXPECT_EQ(nodes.load(), expected);
}

TEST(Pool, DeepChainOnASmallStackHandsWorkToOtherThreads) {
  // 3,000 levels of nesting would overflow a 512 KiB stack if every level ran on one thread;
  // the stack reserve makes the low thread hand its work over instead.
  std::atomic<long> nodes{0};
  std::promise<void> finished;
  std::atomic<std::size_t> lowest{~std::size_t{0}};
  std::function<void(int)> chain = [&](int depth) {
    nodes.fetch_add(1);
    std::size_t remaining = RemainingStack();
    std::size_t seen = lowest.load();
    while (remaining < seen && !lowest.compare_exchange_weak(seen, remaining)) {
    }
    if (depth == 0) return;
    ParallelInvoke(
        [] {},
        [&] { ParallelForEach(kOptions, 1, 1, [&](std::size_t) { chain(depth - 1); }); });
  };
  std::future<void> done = finished.get_future();
  ASSERT_TRUE(StartDetachedThread(512 * 1024, [&] {
    chain(3000);
    finished.set_value();
  }));
  done.wait();
  EXPECT_EQ(nodes.load(), 3001);
  EXPECT_GT(lowest.load(), kStackReserve / 2);
}

// Items that wait as a slow drive makes a listing wait: the pool must add threads for them, so
// that far more than one per processor wait at once, yet no more than one loop admits.
TEST(Pool, GrowsWhileItsThreadsWaitOnADevice) {
  std::atomic<int> inside{0};
  std::atomic<int> peak{0};
  ParallelForEach(kOptions, 2000, 1, [&](std::size_t) {
    BlockingSection waiting;
    int now = inside.fetch_add(1) + 1;
    int seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    inside.fetch_sub(1);
  });
  EXPECT_GE(peak.load(), 100);
  EXPECT_LE(peak.load(), static_cast<int>(kOptions.maxDegreeOfParallelism));
  EXPECT_GT(WorkerThreads(), AvailableProcessorCount());
}

// The same wait outside a section looks like computing: the pool must not grow for it, and the
// threads it grew before must not all join: no more run at once than there are processors.
TEST(Pool, WorkOutsideSectionsAddsNoThreads) {
  std::size_t before = WorkerThreads();
  std::atomic<int> inside{0};
  std::atomic<int> peak{0};
  ParallelForEach(kOptions, 200, 1, [&](std::size_t) {
    int now = inside.fetch_add(1) + 1;
    int seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    inside.fetch_sub(1);
  });
  EXPECT_EQ(WorkerThreads(), before);
  // One processor has had a worker beside the calling thread from the start.
  EXPECT_LE(peak.load(), static_cast<int>(std::max(2u, AvailableProcessorCount())));
}

}  // namespace
}  // namespace trovik::platform
