// The I/O queue's promises: a call's result reaches its caller, a held call costs its caller the
// bound and no more and does not hold other calls, the bound counts per request and never while a
// call waits in the tool, a drive has at most its turns in flight, a stuck drive fails its later
// calls without running them and lets its other waiters go, and a call left behind is freed on
// its own thread.
#include "platform/io_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace trovik::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Bounds every wait of a test on other threads; a working queue is done in milliseconds.
constexpr auto kHangGuard = std::chrono::seconds(30);
constexpr milliseconds kLong{600000};

// Holds the calls that pass it until it opens, as a drive that stopped answering holds a request.
// Shared with the calls, which may outlive the test that made it.
class Gate {
 public:
  void Wait() {
    std::unique_lock<std::mutex> hold(lock_);
    opened_.wait(hold, [this] { return open_; });
  }
  void Open() {
    std::lock_guard<std::mutex> hold(lock_);
    open_ = true;
    opened_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable opened_;
  bool open_ = false;
};

struct Tally {
  std::atomic<int> runs{0};
  std::atomic<int> destroyed{0};
};

class DoublingCall final : public IoCall {
 public:
  DoublingCall(int input, std::shared_ptr<Tally> tally, std::shared_ptr<Gate> gate = nullptr)
      : input_(input), tally_(std::move(tally)), gate_(std::move(gate)) {}
  ~DoublingCall() override { tally_->destroyed.fetch_add(1); }
  void Run() override {
    tally_->runs.fetch_add(1);
    if (gate_ != nullptr) gate_->Wait();
    output = input_ * 2;
  }
  int output = 0;

 private:
  int input_;
  std::shared_ptr<Tally> tally_;
  std::shared_ptr<Gate> gate_;
};

// Waits until done() holds or the guard passes; returns done().
template <class Predicate>
bool Eventually(Predicate done) {
  auto deadline = steady_clock::now() + kHangGuard;
  while (!done() && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  return done();
}

TEST(IoQueueTest, EveryCallerGetsItsOwnResultAndIdleThreadsServeLaterCalls) {
  IoQueue queue;
  auto tally = std::make_shared<Tally>();
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  constexpr int kCallers = 16;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&, t] {
      DriveHealth health;
      for (int i = 0; i < 200; ++i) {
        auto call = std::make_shared<DoublingCall>(t * 1000 + i, tally);
        if (queue.Call(call, kHangGuard, &health) != IoOutcome::Done ||
            call->output != 2 * (t * 1000 + i)) {
          wrong.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(tally->runs.load(), kCallers * 200);
  // At most 16 calls are in flight at once, so at most 16 threads: a thread on its way back from
  // a call is there for the next one, however late it comes back.
  EXPECT_LE(queue.Threads(), static_cast<std::size_t>(kCallers));
}

TEST(IoQueueTest, AHeldCallCostsTheBoundMarksTheDriveAndIsFreedWhereItRan) {
  IoQueue queue;
  auto gate = std::make_shared<Gate>();
  auto tally = std::make_shared<Tally>();
  DriveHealth health;
  auto start = steady_clock::now();
  EXPECT_EQ(queue.Call(std::make_shared<DoublingCall>(1, tally, gate), milliseconds(200), &health),
            IoOutcome::TimedOut);
  EXPECT_GE(steady_clock::now() - start, milliseconds(200));
  EXPECT_TRUE(health.Stuck());
  EXPECT_EQ(tally->destroyed.load(), 0);  // still held by its I/O thread

  // Later calls on the stuck drive fail at once and are never run.
  auto later = std::make_shared<Tally>();
  EXPECT_EQ(queue.Call(std::make_shared<DoublingCall>(2, later), kLong, &health),
            IoOutcome::TimedOut);
  EXPECT_EQ(later->runs.load(), 0);

  gate->Open();
  EXPECT_TRUE(Eventually([&] { return tally->destroyed.load() == 1; }));
}

TEST(IoQueueTest, ADriveFoundStuckLetsItsOtherWaitersGo) {
  IoQueue queue;
  auto gate = std::make_shared<Gate>();
  auto tally = std::make_shared<Tally>();
  DriveHealth health;
  auto waiter = std::async(std::launch::async, [&] {
    return queue.Call(std::make_shared<DoublingCall>(1, tally, gate), kLong, &health);
  });
  ASSERT_TRUE(Eventually([&] { return tally->runs.load() == 1; }));
  EXPECT_EQ(queue.Call(std::make_shared<DoublingCall>(2, tally, gate), milliseconds(100), &health),
            IoOutcome::TimedOut);
  ASSERT_EQ(waiter.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_EQ(waiter.get(), IoOutcome::TimedOut);
  gate->Open();
  EXPECT_TRUE(Eventually([&] { return tally->destroyed.load() == 2; }));
}

TEST(IoQueueTest, AHeldCallHoldsNoOtherCall) {
  IoQueue queue;
  auto gate = std::make_shared<Gate>();
  auto tally = std::make_shared<Tally>();
  DriveHealth slow;
  auto held = std::make_shared<DoublingCall>(21, tally, gate);
  auto waiter = std::async(std::launch::async, [&] { return queue.Call(held, kLong, &slow); });
  ASSERT_TRUE(Eventually([&] { return tally->runs.load() == 1; }));

  DriveHealth healthy;
  auto other = std::make_shared<DoublingCall>(5, tally);
  EXPECT_EQ(queue.Call(other, kHangGuard, &healthy), IoOutcome::Done);
  EXPECT_EQ(other->output, 10);
  EXPECT_FALSE(healthy.Stuck());

  // Released within its bound, the held call is done and its caller sees its result.
  gate->Open();
  ASSERT_EQ(waiter.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_EQ(waiter.get(), IoOutcome::Done);
  EXPECT_EQ(held->output, 42);
  EXPECT_FALSE(slow.Stuck());
}

// Makes requests that each take a while, as a slow drive answers them.
class SlowCall final : public IoCall {
 public:
  SlowCall(int requests, milliseconds each, std::shared_ptr<Tally> tally)
      : requests_(requests), each_(each), tally_(std::move(tally)) {}
  ~SlowCall() override { tally_->destroyed.fetch_add(1); }
  void Run() override {
    tally_->runs.fetch_add(1);
    for (int i = 0; i < requests_; ++i) {
      std::this_thread::sleep_for(each_);
      Answered();
    }
  }

 private:
  int requests_;
  milliseconds each_;
  std::shared_ptr<Tally> tally_;
};

TEST(IoQueueTest, TheBoundCountsPerRequestAndNeverWhileACallWaitsForATurn) {
  IoQueue queue;
  constexpr milliseconds kBound{400};
  struct Case {
    const char* what;
    int callers;
    int requests;
    milliseconds each;
  };
  const Case cases[] = {
      {"many requests, each well within the bound", 1, 6, milliseconds(150)},
      {"callers that wait for the drive's one turn", 3, 1, milliseconds(250)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto tally = std::make_shared<Tally>();
    DriveHealth health(kBound, true, 1);
    std::vector<std::future<IoOutcome>> outcomes;
    for (int i = 0; i < c.callers; ++i) {
      outcomes.push_back(std::async(std::launch::async, [&] {
        return queue.Call(std::make_shared<SlowCall>(c.requests, c.each, tally), kBound, &health);
      }));
    }
    for (auto& outcome : outcomes) EXPECT_EQ(outcome.get(), IoOutcome::Done);
    EXPECT_FALSE(health.Stuck());
    EXPECT_EQ(tally->runs.load(), c.callers);
  }
}

TEST(IoQueueTest, AStuckDriveHoldsNoMoreThanItsTurnsAndItsWaitersLeaveAtOnce) {
  IoQueue queue;
  auto gate = std::make_shared<Gate>();
  auto tally = std::make_shared<Tally>();
  DriveHealth health(kLong, true, 2);
  std::vector<std::future<IoOutcome>> outcomes;
  struct OpenAtEnd {
    Gate& gate;
    ~OpenAtEnd() { gate.Open(); }  // before the futures wait for their callers, should a check fail
  } openAtEnd{*gate};
  for (int i = 0; i < 5; ++i) {
    outcomes.push_back(std::async(std::launch::async, [&, i] {
      return queue.Call(std::make_shared<DoublingCall>(i, tally, gate), kLong, &health);
    }));
  }
  ASSERT_TRUE(Eventually([&] { return tally->runs.load() == 2; }));
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(tally->runs.load(), 2);  // the others wait for a turn, not for a thread
  auto marked = steady_clock::now();
  health.MarkStuck();
  for (auto& outcome : outcomes) {
    ASSERT_EQ(outcome.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_EQ(outcome.get(), IoOutcome::TimedOut);
  }
  EXPECT_LT(steady_clock::now() - marked, milliseconds(1000));  // within a slice, with slack
  EXPECT_EQ(tally->runs.load(), 2);
  EXPECT_EQ(tally->destroyed.load(), 3);  // the held two are their I/O threads' still
  gate->Open();
  EXPECT_TRUE(Eventually([&] { return tally->destroyed.load() == 5; }));
}

// The most threads a queue is given caps its calls in flight, whatever the drives: the others wait
// for a thread, which never counts against their drives.
TEST(IoQueueTest, AQueueStartsNoMoreThreadsThanItIsGiven) {
  IoQueue queue(2);
  auto gate = std::make_shared<Gate>();
  auto tally = std::make_shared<Tally>();
  struct OpenAtEnd {
    Gate& gate;
    ~OpenAtEnd() { gate.Open(); }
  } openAtEnd{*gate};
  std::vector<DriveHealth> drives(4);
  std::vector<std::future<IoOutcome>> outcomes;
  for (DriveHealth& drive : drives) {
    outcomes.push_back(std::async(std::launch::async, [&] {
      return queue.Call(std::make_shared<DoublingCall>(1, tally, gate), kHangGuard, &drive);
    }));
  }
  ASSERT_TRUE(Eventually([&] { return tally->runs.load() == 2; }));
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(tally->runs.load(), 2);
  EXPECT_EQ(queue.Threads(), 2u);
  gate->Open();
  for (auto& outcome : outcomes) EXPECT_EQ(outcome.get(), IoOutcome::Done);
  EXPECT_EQ(tally->runs.load(), 4);
  for (const DriveHealth& drive : drives) EXPECT_FALSE(drive.Stuck());
}

TEST(IoQueueTest, AFailureOfTheCallIsRaisedToItsCaller) {
  IoQueue queue;
  class FailingCall final : public IoCall {
    void Run() override { throw std::runtime_error("no such directory"); }
  };
  DriveHealth health;
  EXPECT_THROW(queue.Call(std::make_shared<FailingCall>(), kHangGuard, &health),
               std::runtime_error);
  EXPECT_FALSE(health.Stuck());
}

}  // namespace
}  // namespace trovik::platform
