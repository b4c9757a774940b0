// The pool's promises: every item once, the cap of a loop, failures carried out, growth for
// threads that wait on a device or lack stack, and the hand-over from a thread low on stack.
#include "parallel/pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "parallel/loop.h"
#include "parallel/pool_testing.h"
#include "parallel/thread_pool.h"
#include "platform/io_queue.h"
#if !defined(_WIN32)
#include "platform/posix/descriptor_budget.h"
#endif
#include "platform/threads.h"

namespace trovik::parallel {
namespace {

using platform::AvailableProcessorCount;
using platform::RemainingStack;
using platform::StartDetachedThread;

const ParallelOptions kOptions;

// Bounds every wait on other threads, so that a broken pool fails a test instead of hanging the
// suite; a working pool is done in milliseconds.
constexpr auto kHangGuard = std::chrono::seconds(30);
// The deep chain's depth and bound. Under ThreadSanitizer a 512 KiB worker starts with 130,111
// bytes left (the sanitizer's thread state sits at the top of the stack), so every level goes to
// a thread of its own, and each new thread costs more the more are alive: 300 levels (300
// hand-overs) take 3 s there, 3,000 took 4 min 48 s on an idle machine and 7 min in a loaded CI
// run.
#if defined(__SANITIZE_THREAD__)
constexpr int kChainLevels = 300;
#else
constexpr int kChainLevels = 3000;
#endif
constexpr auto kChainGuard = std::chrono::minutes(10);

// ---- A pool of its own ----
// The pool is process-wide and made at first use, so a test that needs a pool of a given size
// runs its check in a process of its own: a death test runs its statement in a fresh run of this
// binary (on Windows, under Wine too). A check returns what went wrong, empty if nothing. The test
// body must not use the pool itself: it runs in the fresh process as well, before the statement.
using Check = std::function<std::string()>;

[[noreturn]] void RunInFreshPool(std::optional<testing::PoolSize> size, const Check& check) {
  // The backstop for a hang that no check bounds itself, such as a loop that never ends.
  std::thread([] {
    std::this_thread::sleep_for(2 * kChainGuard);
    std::fputs("the check hung\n", stderr);
    std::fflush(stderr);
    std::_Exit(3);
  }).detach();
  if (size && !testing::SizePoolBeforeFirstUse(*size)) {
    std::fputs("the pool existed before the test sized it\n", stderr);
    std::fflush(stderr);
    std::_Exit(2);
  }
  std::string fault = check();
  std::fprintf(stderr, "%s\n", fault.c_str());
  std::fflush(stderr);
  // exit, not _Exit: a sanitizer reports at exit and then sets the status (ThreadSanitizer's 66).
  std::exit(fault.empty() ? 0 : 1);
}

void InFreshPool(std::optional<testing::PoolSize> size, const Check& check) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RunInFreshPool(size, check), ::testing::ExitedWithCode(0), "");
}

// Makes the pool and gives its workers time to fall asleep, so that in the test that follows a
// worker joins only if something wakes it. (Too short a pause would only let a test pass that
// should have failed, never the reverse.)
void MakePoolAndLetItsWorkersSleep() {
  QueuedWork();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

std::string Describe(const std::optional<testing::PoolSize>& size) {
  if (!size) return "a pool sized by the machine";
  return "a pool of " + std::to_string(size->workers) + " workers on " +
         std::to_string(size->processors) + " processors";
}

TEST(Pool, StartsWithTheSizeSetBeforeItsFirstUse) {
  InFreshPool(testing::PoolSize{3, 2}, []() -> std::string {
    if (WorkerThreads() != 3) return std::to_string(WorkerThreads()) + " workers, not 3";
    if (testing::SizePoolBeforeFirstUse(testing::PoolSize{1, 1})) return "sized after first use";
    return "";
  });
}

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

TEST(ParallelForEach, NeverAdmitsMoreThreadsThanItsCap) {
  // Items wait in a section as on a slow drive, so the pool grows and many threads look for work;
  // eight idle workers from the start let the loop reach its cap at once.
  for (unsigned cap : {1u, 2u, 3u}) {
    SCOPED_TRACE("maxDegreeOfParallelism " + std::to_string(cap));
    InFreshPool(testing::PoolSize{8, 8}, [cap]() -> std::string {
      std::mutex lock;
      std::set<std::thread::id> inside;
      std::size_t peak = 0;
      std::size_t ran = 0;
      // At least 200 items, and more until the cap was reached: a loaded machine may be slow to
      // bring the threads in.
      auto deadline = std::chrono::steady_clock::now() + kHangGuard;
      ParallelForEach(ParallelOptions{cap}, 100'000, 1, [&](std::size_t) {
        BlockingSection waiting;
        {
          std::lock_guard guard(lock);
          if ((ran >= 200 && peak >= cap) || std::chrono::steady_clock::now() > deadline) return;
          ++ran;
          inside.insert(std::this_thread::get_id());
          peak = std::max(peak, inside.size());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard guard(lock);
        inside.erase(std::this_thread::get_id());
      });
      if (peak == cap) return "";
      return std::to_string(peak) + " threads were inside the loop at once, its cap is " +
             std::to_string(cap);
    });
  }
}

// Under the monitor's cap on the threads awake, the threads beyond it nap in place at their next
// grain: no more items run at once than the cap allows, and every item still runs once.
TEST(ParallelForEach, TheCapOnTheThreadsAwakeHoldsItsItemsAndRunsEveryOne) {
  for (int cap : {1, 2, 3}) {
    SCOPED_TRACE("cap " + std::to_string(cap));
    InFreshPool(testing::PoolSize{8, 8}, [cap]() -> std::string {
      detail::awakeCap.store(cap);
      std::mutex lock;
      std::size_t inside = 0;
      std::size_t peak = 0;
      std::vector<int> runs(200);
      ParallelForEach(ParallelOptions{}, runs.size(), 1, [&](std::size_t i) {
        {
          std::lock_guard guard(lock);
          ++runs[i];
          peak = std::max(peak, ++inside);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard guard(lock);
        --inside;
      });
      detail::awakeCap.store(0);
      if (std::count(runs.begin(), runs.end(), 1) != static_cast<long>(runs.size())) {
        return "an item did not run exactly once";
      }
      if (peak > static_cast<std::size_t>(cap)) {
        return std::to_string(peak) + " items ran at once under a cap of " + std::to_string(cap);
      }
      return "";
    });
  }
}

TEST(ParallelForEach, AnOfferTakenWhenTheLoopIsFullAdmitsNoThread) {
  // The cap is held twice: an offer to join is queued only while the loop has room, and a thread
  // that takes an offer enters only if the loop still has room. Offers are queued one at a time,
  // so through the public calls an offer meets a full loop only when it was queued just as
  // another thread was joining, a window of a few instructions that the test above all but never
  // hits. Here three threads take offers of a loop of cap 2 whose items hold their threads until
  // released: the third must find the loop full and leave without an item. No worker and no
  // section, so no other thread takes the offers the items queue.
  InFreshPool(testing::PoolSize{0, 1}, []() -> std::string {
    std::mutex lock;
    std::condition_variable changed;
    int inside = 0;
    int peak = 0;
    bool released = false;
    bool thirdLeft = false;
    auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    auto item = [&](std::size_t) {
      std::unique_lock guard(lock);
      peak = std::max(peak, ++inside);
      changed.notify_all();
      changed.wait_until(guard, deadline, [&] { return released; });
      --inside;
    };
    auto waitUntil = [&](auto done) {
      std::unique_lock guard(lock);
      changed.wait_until(guard, deadline, done);
    };
    detail::Ref<detail::Loop> loop = detail::MakeTask<detail::Loop>(ParallelOptions{2}, 3, 1, item);
    std::thread first([&] { loop->Run(); });
    waitUntil([&] { return inside == 1; });
    std::thread second([&] { loop->Run(); });
    waitUntil([&] { return inside == 2; });
    std::thread third([&] {
      loop->Run();
      std::lock_guard guard(lock);
      thirdLeft = true;
      changed.notify_all();
    });
    waitUntil([&] { return thirdLeft || inside > 2; });
    {
      std::lock_guard guard(lock);
      released = true;
      changed.notify_all();
    }
    for (std::thread* thread : {&first, &second, &third}) thread->join();
    if (peak != 2) {
      return std::to_string(peak) + " threads were inside the loop of cap 2 at once, not 2";
    }
    return "";
  });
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

// Threads that meet: a thread's first Arrive waits until `threads` threads have arrived, or the
// guard ran out.
class Meeting {
 public:
  explicit Meeting(std::size_t threads) : threads_(threads) {}

  // True on the calling thread's first call only, which returns once all met or the guard ran
  // out; later calls return at once.
  bool Arrive() {
    std::unique_lock guard(lock_);
    if (!arrived_.insert(std::this_thread::get_id()).second) return false;
    met_.notify_all();
    met_.wait_until(guard, deadline_, [&] { return arrived_.size() >= threads_; });
    return true;
  }

  bool Met() {
    std::lock_guard guard(lock_);
    return arrived_.size() >= threads_;
  }

 private:
  const std::size_t threads_;
  const std::chrono::steady_clock::time_point deadline_ =
      std::chrono::steady_clock::now() + kHangGuard;
  std::mutex lock_;
  std::condition_variable met_;
  std::set<std::thread::id> arrived_;
};

TEST(ParallelForEach, APushWakesASleepingWorker) {
  // One worker, asleep, and two processors: the loop's offer of its second item must wake the
  // worker, as only one of the two processors is awake. Nothing waits in a section, so the
  // monitor adds nobody: without the wake the first item waits out the guard alone.
  InFreshPool(testing::PoolSize{1, 2}, []() -> std::string {
    MakePoolAndLetItsWorkersSleep();
    Meeting meeting(2);
    ParallelForEach(kOptions, 2, 1, [&](std::size_t) { meeting.Arrive(); });
    if (!meeting.Met()) return "no push woke the sleeping worker for the second item within 30 s";
    return "";
  });
}

TEST(ParallelForEach, FailureReachesTheCallerFromWhicheverThreadMeetsIt) {
  // The caller and one woken worker meet in their first items, so both are inside before either
  // fails; then the chosen one fails, and the other goes on until it sees the failure. How many
  // items it starts meanwhile depends on the speed of the throw (slow under Wine): the test below
  // pins the stop.
  constexpr int kItems = 20'000;
  for (bool callerFails : {true, false}) {
    SCOPED_TRACE(callerFails ? "the caller fails" : "the worker fails");
    InFreshPool(testing::PoolSize{1, 2}, [callerFails]() -> std::string {
      MakePoolAndLetItsWorkersSleep();
      const std::thread::id caller = std::this_thread::get_id();
      Meeting meeting(2);
      std::atomic<int> started{0};
      std::atomic<int> finished{0};
      std::string raised = "nothing";
      try {
        ParallelForEach(kOptions, kItems, 1, [&](std::size_t) {
          started.fetch_add(1);
          bool onCaller = std::this_thread::get_id() == caller;
          if (meeting.Arrive() && onCaller == callerFails) throw std::runtime_error("item failed");
          finished.fetch_add(1);
        });
      } catch (const std::runtime_error& failure) {
        raised = failure.what();
      }
      if (!meeting.Met()) return "the worker did not join the loop within 30 s";
      if (raised != "item failed") return "the caller saw " + raised + ", not the item's failure";
      // Started items ran to their end before the failure was raised.
      if (finished.load() != started.load() - 1) {
        return std::to_string(started.load()) + " items started, " +
               std::to_string(finished.load()) + " finished: all but the failed one should have";
      }
      return "";
    });
  }
}

TEST(ParallelForEach, NoItemStartsAfterAFailure) {
  // Two threads take offers of a loop of four items: one holds item 0 until released, the other
  // fails in item 1 and leaves, so the failure is recorded before the holder goes on. The holder
  // must then start no further item, and the loop carry the failure. No worker, so no other
  // thread takes the offers the items queue.
  InFreshPool(testing::PoolSize{0, 1}, []() -> std::string {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::size_t> started;
    bool released = false;
    auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    auto item = [&](std::size_t index) {
      std::unique_lock guard(lock);
      started.push_back(index);
      changed.notify_all();
      if (index != 0) throw std::runtime_error("item failed");
      changed.wait_until(guard, deadline, [&] { return released; });
    };
    detail::Ref<detail::Loop> loop = detail::MakeTask<detail::Loop>(kOptions, 4, 1, item);
    std::thread holder([&] { loop->Run(); });
    {
      std::unique_lock guard(lock);
      changed.wait_until(guard, deadline, [&] { return !started.empty(); });
    }
    std::thread([&] { loop->Run(); }).join();
    {
      std::lock_guard guard(lock);
      released = true;
      changed.notify_all();
    }
    holder.join();
    std::string raised = "nothing";
    try {
      if (std::exception_ptr failure = loop->Failure()) std::rethrow_exception(failure);
    } catch (const std::runtime_error& failure) {
      raised = failure.what();
    }
    if (raised != "item failed") return "the loop carries " + raised + ", not the item's failure";
    if (started != std::vector<std::size_t>{0, 1}) {
      std::string items;
      for (std::size_t index : started) items += " " + std::to_string(index);
      return "items started:" + items + "; only 0 and 1 should have";
    }
    return "";
  });
}

TEST(ParallelInvoke, RunsBothAndRaisesTheFirstActionsFailure) {
  // Two failure types that neither derives from the other, to tell whose failure came out.
  struct Case {
    bool firstFails;
    bool secondFails;
    std::string raised;
  };
  const Case cases[] = {{false, false, "nothing"},
                        {false, true, "the second's failure"},
                        {true, false, "the first's failure"},
                        {true, true, "the first's failure"}};
  for (const Case& c : cases) {
    SCOPED_TRACE("first fails " + std::to_string(c.firstFails) + ", second fails " +
                 std::to_string(c.secondFails));
    std::atomic<int> firstRuns{0};
    std::atomic<int> secondRuns{0};
    std::thread::id firstThread;
    std::string raised = "nothing";
    try {
      ParallelInvoke(
          [&] {
            firstRuns.fetch_add(1);
            firstThread = std::this_thread::get_id();
            if (c.firstFails) throw std::logic_error("first failed");
          },
          [&] {
            secondRuns.fetch_add(1);
            if (c.secondFails) throw std::runtime_error("second failed");
          });
    } catch (const std::logic_error&) {
      raised = "the first's failure";
    } catch (const std::runtime_error&) {
      raised = "the second's failure";
    }
    EXPECT_EQ(firstRuns.load(), 1);
    EXPECT_EQ(secondRuns.load(), 1);
    EXPECT_EQ(firstThread, std::this_thread::get_id());
    EXPECT_EQ(raised, c.raised);
  }
}

// A tree shaped like a walk: every node invokes two actions, one of which loops over children.
void Tree(int depth, int fanout, const std::function<void()>& visit) {
  visit();
  if (depth == 0) return;
  ParallelInvoke([] {},
                 [&] {
                   ParallelForEach(kOptions, static_cast<std::size_t>(fanout), 1,
                                   [&](std::size_t) { Tree(depth - 1, fanout, visit); });
                 });
}

long TreeNodes(int depth, int fanout) {
  long nodes = 0;
  for (long level = 1, i = 0; i <= depth; ++i, level *= fanout) nodes += level;
  return nodes;
}

TEST(Pool, NestedLoopsVisitEveryNode) {
  std::atomic<long> nodes{0};
  Tree(6, 6, [&] { nodes.fetch_add(1); });
  EXPECT_EQ(nodes.load(), TreeNodes(6, 6));
}

TEST(Pool, CallerAloneFinishesWhenNoThreadJoins) {
  // No workers on one processor, and work that never waits: no thread is there to join and none
  // may be added, so the calling thread runs every node of the tree itself, loops and invokes.
  InFreshPool(testing::PoolSize{0, 1}, []() -> std::string {
    std::thread::id caller = std::this_thread::get_id();
    std::atomic<long> nodes{0};
    std::atomic<long> elsewhere{0};
    Tree(4, 8, [&] {
      nodes.fetch_add(1);
      if (std::this_thread::get_id() != caller) elsewhere.fetch_add(1);
    });
    if (nodes.load() != TreeNodes(4, 8)) {
      return std::to_string(nodes.load()) + " nodes of " + std::to_string(TreeNodes(4, 8));
    }
    if (elsewhere.load() != 0) return std::to_string(elsewhere.load()) + " nodes on other threads";
    if (WorkerThreads() != 0) return std::to_string(WorkerThreads()) + " workers were added";
    return "";
  });
}

TEST(Pool, DeepChainOnASmallStackHandsWorkToOtherThreads) {
  // 3,000 levels of nesting would overflow a 512 KiB stack if every level ran on one thread; the
  // stack reserve makes a thread that runs low hand its next level over. A level starts on a
  // thread that still had its reserve at the last check (at least 131,263 bytes left on Linux,
  // 131,455 under Wine); the floor below leaves half the reserve for builds with larger frames.
  // In a process of its own, so that a pool that ignores its reserve fails this test alone.
  InFreshPool(std::nullopt, []() -> std::string {
    struct Chain {
      std::atomic<long> nodes{0};
      std::atomic<long> handedOver{0};  // levels that ran on another thread than the level above
      std::atomic<std::size_t> lowest{~std::size_t{0}};
      std::function<void(int, std::thread::id)> level;
      std::promise<void> finished;
    };
    auto chain = std::make_shared<Chain>();  // outlives a check that gave up waiting
    chain->level = [c = chain.get()](int depth, std::thread::id above) {
      c->nodes.fetch_add(1);
      std::thread::id here = std::this_thread::get_id();
      if (here != above) c->handedOver.fetch_add(1);
      std::size_t remaining = RemainingStack();
      std::size_t seen = c->lowest.load();
      while (remaining < seen && !c->lowest.compare_exchange_weak(seen, remaining)) {
      }
      if (depth == 0) return;
      ParallelInvoke([] {},
                     [&] {
                       ParallelForEach(kOptions, 1, 1,
                                       [&](std::size_t) { c->level(depth - 1, here); });
                     });
    };
    std::future<void> done = chain->finished.get_future();
    if (!StartDetachedThread(512 * 1024, [chain] {
          chain->level(kChainLevels, std::this_thread::get_id());
          chain->finished.set_value();
        })) {
      return "no thread for the test";
    }
    if (done.wait_for(kChainGuard) != std::future_status::ready) return "the chain did not end";
    std::string counts = std::to_string(chain->nodes.load()) + " levels, " +
                         std::to_string(chain->handedOver.load()) + " handed over, " +
                         std::to_string(chain->lowest.load()) + " bytes of stack left at least";
    if (chain->nodes.load() != kChainLevels + 1 || chain->handedOver.load() == 0 ||
        chain->lowest.load() <= kStackReserve / 2) {
      return counts;
    }
    return "";
  });
}

// Items that wait as a slow drive makes a listing wait: the pool must add threads for them, so
// that far more than one per processor wait at once, yet no more than one loop admits. Growth
// takes time (a slow, loaded machine under a sanitizer starts threads slowly), so the loop offers
// items (minutes of waits on 15 threads) until enough waited at once or the guard ran out; once
// either holds, the rest end at once. Each waits 100 ms: under Wine on a machine loaded twice
// over, waits of 20 ms once let the pool reach only 93 threads in 30 s.
TEST(Pool, GrowsWhileItsThreadsWaitOnADevice) {
  // Twice the processors on a large machine, where 100 would need no growth.
  const int wanted = std::min(400, std::max(100, 2 * static_cast<int>(AvailableProcessorCount())));
  std::atomic<int> inside{0};
  std::atomic<int> peak{0};
  auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  ParallelForEach(kOptions, 200'000, 1, [&](std::size_t) {
    if (peak.load() >= wanted || std::chrono::steady_clock::now() > deadline) return;
    BlockingSection waiting;
    int now = inside.fetch_add(1) + 1;
    int seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    inside.fetch_sub(1);
  });
  EXPECT_GE(peak.load(), wanted);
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

// What the monitor asks of a thread in a long section, on either system: asked twice a while
// apart, a thread that computes is seen on a processor the second time, one asleep in a wait is
// not, so the pool grows for the one and not for the other.
TEST(OnProcessor, SeesAComputingThreadAndNotOneAsleep) {
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> spinner{0};
  std::atomic<std::uint64_t> sleeper{0};
  std::mutex lock;
  std::condition_variable wake;
  std::thread spinning([&] {
    spinner = platform::CurrentThreadId();
    while (!stop.load()) {
    }
  });
  std::thread sleeping([&] {
    sleeper = platform::CurrentThreadId();
    std::unique_lock guard(lock);
    wake.wait(guard, [&] { return stop.load(); });
  });
  while (spinner == 0 || sleeper == 0) std::this_thread::yield();
  // A generous while for a loaded machine: each is seen as it is once it is there.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  platform::ThreadAsk spinnerAsk;
  platform::ThreadAsk sleeperAsk;
  bool spinnerSeen = false;
  bool sleeperAsleep = false;
  platform::OnProcessor(spinner, spinnerAsk);
  platform::OnProcessor(sleeper, sleeperAsk);
  while (!(spinnerSeen && sleeperAsleep) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    spinnerSeen = spinnerSeen || platform::OnProcessor(spinner, spinnerAsk);
    sleeperAsleep = sleeperAsleep || !platform::OnProcessor(sleeper, sleeperAsk);
  }
  {
    std::lock_guard guard(lock);
    stop = true;
  }
  wake.notify_all();
  spinning.join();
  sleeping.join();
  EXPECT_TRUE(spinnerSeen);
  EXPECT_TRUE(sleeperAsleep);
}

// With nothing queued, growth has nothing to hand out: a thread that waits in section after
// section (a chain, listed one level at a time) must not keep the monitor ticking.
TEST(Pool, TheMonitorSleepsThroughSectionsWhileNothingIsQueued) {
  InFreshPool(std::nullopt, []() -> std::string {
    MakePoolAndLetItsWorkersSleep();
    detail::Pool& pool = detail::Pool::Instance();
    std::uint32_t before = pool.Tick();
    for (int i = 0; i < 100; ++i) {
      BlockingSection waiting;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::uint32_t ticks = pool.Tick() - before;
    // Awake, it ticks every 250 us: some 400 times over these 100 sections.
    if (ticks > 50) return "the monitor ticked " + std::to_string(ticks) + " times";
    return "";
  });
}

TEST(Pool, GrowsForAThreadThatWaitsAlone) {
  // The one thread at work waits in a section until a second thread joins its loop. No push wakes
  // anyone (the one processor the pool assumes is taken), so the pool must grow for the wait:
  // start a thread where it has no worker, wake the sleeping one where it has one.
  for (unsigned workers : {0u, 1u}) {
    testing::PoolSize size{workers, 1};
    SCOPED_TRACE(Describe(size));
    InFreshPool(size, []() -> std::string {
      MakePoolAndLetItsWorkersSleep();
      std::mutex lock;
      std::condition_variable joined;
      std::set<std::thread::id> threads;
      auto deadline = std::chrono::steady_clock::now() + kHangGuard;
      ParallelForEach(kOptions, 2, 1, [&](std::size_t) {
        BlockingSection waiting;
        std::unique_lock guard(lock);
        threads.insert(std::this_thread::get_id());
        joined.notify_all();
        joined.wait_until(guard, deadline, [&] { return threads.size() >= 2; });
      });
      if (threads.size() < 2) return "no second thread joined the waiting loop within 30 s";
      return "";
    });
  }
}

// While one thing stays held outside the pool for some 800 of the monitor's ticks (growth for a
// blocked wait takes four), the loop's one item waits for it in a blocking section; the wait is
// on the tool's own limit, so no worker may be added for it. held is let go of by an empty one.
template <typename Held, typename Wait>
std::string NoWorkerAddedForAWait(std::shared_ptr<Held> held, Wait wait, const char* what) {
  std::atomic<std::size_t> workersWhileHeld{0};
  std::thread giver([held, &workersWhileHeld] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    workersWhileHeld.store(WorkerThreads());
    *held = Held();
  });
  ParallelForEach(kOptions, 2, 1, [&](std::size_t) {
    BlockingSection waiting;
    wait();
  });
  giver.join();
  if (workersWhileHeld.load() != 0) {
    return std::to_string(workersWhileHeld.load()) + " workers added for a wait on " + what;
  }
  return "";
}

// The same lone wait, but for a turn of a drive that has its most calls in flight: that is a wait
// on the tool's own limit, and a thread added for it would only wait for a turn as well, so the
// pool must not grow while it lasts; it ends when the turn held outside the pool is given back.
TEST(Pool, AddsNoThreadForAWaitOnADrivesTurn) {
  InFreshPool(testing::PoolSize{0, 1}, []() -> std::string {
    MakePoolAndLetItsWorkersSleep();
    platform::DriveHealth drive(std::chrono::seconds(30), true, 1);
    auto held = std::make_shared<platform::DriveTurn>(drive.AwaitTurn());
    return NoWorkerAddedForAWait(
        held, [&] { platform::DriveTurn turn = drive.AwaitTurn(); }, "a turn");
  });
}

#if !defined(_WIN32)
// The same for a listing that waits for descriptor units: a thread added would wait for them too.
TEST(Pool, AddsNoThreadForAWaitOnDescriptorUnits) {
  InFreshPool(testing::PoolSize{0, 1}, []() -> std::string {
    MakePoolAndLetItsWorkersSleep();
    platform::DescriptorLimits limits;
    limits.units = platform::kMostPerOpen;
    platform::DescriptorBudget budget(limits);
    auto held = std::make_shared<platform::HeldUnits>(budget, kHangGuard, nullptr);
    return NoWorkerAddedForAWait(
        held, [&] { platform::HeldUnits units(budget, kHangGuard, nullptr); }, "units");
  });
}
#endif

// Calls work where the calling thread's stack is down to about half the reserve: well below the
// reserve, and far enough above the stack's end for the pool's own frames.
[[gnu::noinline]] void AtLowStack(const std::function<void()>& work) {
  volatile char frame[1024] = {};
  if (RemainingStack() > kStackReserve / 2) {
    AtLowStack(work);
  } else {
    work();
  }
  frame[0] = static_cast<char>(frame[0] + 1);  // keeps each frame, and so the recursion
}

// Runs a loop (or an invoke) on a thread low on stack and says what went wrong: it must hand
// every item (both actions) to other threads and block until they end, asking for help.
std::string HandsOverFromALowStack(bool loop) {
  struct Run {
    std::mutex lock;
    std::vector<std::thread::id> ranOn;
    std::thread::id caller;
    std::size_t remaining = 0;
    std::string failure;
    std::promise<void> finished;
  };
  MakePoolAndLetItsWorkersSleep();
  auto run = std::make_shared<Run>();  // outlives a check that gave up waiting
  std::future<void> done = run->finished.get_future();
  bool started = StartDetachedThread(512 * 1024, [run, loop] {
    run->caller = std::this_thread::get_id();
    auto record = [&run] {
      std::lock_guard guard(run->lock);
      run->ranOn.push_back(std::this_thread::get_id());
    };
    AtLowStack([&] {
      run->remaining = RemainingStack();
      try {
        if (loop) {
          ParallelForEach(kOptions, 8, 1, [&](std::size_t) { record(); });
        } else {
          ParallelInvoke(record, record);
        }
      } catch (const std::exception& failure) {
        run->failure = failure.what();
      }
    });
    run->finished.set_value();
  });
  if (!started) return "no thread for the test";
  if (done.wait_for(kHangGuard) != std::future_status::ready) {
    return "the call on a low stack did not return within 30 s: nobody took its work";
  }
  if (!run->failure.empty()) return "the call on a low stack failed: " + run->failure;
  std::size_t expected = loop ? 8 : 2;
  if (run->ranOn.size() != expected) return std::to_string(run->ranOn.size()) + " of the work ran";
  auto onCaller = std::count(run->ranOn.begin(), run->ranOn.end(), run->caller);
  if (onCaller != 0) {
    return std::to_string(onCaller) + " of " + std::to_string(expected) +
           " ran on the caller, with " + std::to_string(run->remaining) + " bytes of stack left";
  }
  return "";
}

TEST(Pool, LowStackCallerHandsItsWorkToAnotherThread) {
  // A pool without workers must start a thread for the work, one with a sleeping worker must
  // wake it (no push does: the one processor is taken, and an invoke wakes nobody).
  const std::optional<testing::PoolSize> pools[] = {testing::PoolSize{0, 1},
                                                    testing::PoolSize{1, 1}, std::nullopt};
  for (const auto& pool : pools) {
    for (bool loop : {true, false}) {
      SCOPED_TRACE(std::string(loop ? "ParallelForEach" : "ParallelInvoke") + " on " +
                   Describe(pool));
      InFreshPool(pool, [loop] { return HandsOverFromALowStack(loop); });
    }
  }
}

}  // namespace
}  // namespace trovik::parallel
