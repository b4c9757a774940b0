#include "logging/message_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace trovik {
namespace {

// Ticks are driven by the test: no timer, no sleeping on the real clock.
MessageLimiter::Settings Manual() {
  MessageLimiter::Settings settings;
  settings.AutoReplenishment = false;
  return settings;
}

int TakeAll(MessageLimiter& limiter, int attempts) {
  int granted = 0;
  for (int i = 0; i < attempts; ++i) granted += limiter.TryTakeToken() ? 1 : 0;
  return granted;
}

TEST(MessageLimiter, StartsFullAndGrantsABurstOfTen) {
  MessageLimiter limiter(Manual());
  EXPECT_EQ(limiter.Tokens(), 10);
  EXPECT_EQ(TakeAll(limiter, 10), 10);
  EXPECT_FALSE(limiter.TryTakeToken());  // the eleventh before a tick
  EXPECT_EQ(limiter.Tokens(), 0);
}

TEST(MessageLimiter, EachTickAddsOneUpToTheLimit) {
  MessageLimiter limiter(Manual());
  limiter.Refill();  // a tick on a full bucket is lost
  EXPECT_EQ(limiter.Tokens(), 10);
  TakeAll(limiter, 10);
  limiter.Refill();
  EXPECT_EQ(TakeAll(limiter, 5), 1);
  for (int i = 0; i < 50; ++i) limiter.Refill();  // a long pause
  EXPECT_EQ(limiter.Tokens(), 10);
  EXPECT_EQ(TakeAll(limiter, 50), 10);  // then exactly ten, however long it was
}

TEST(MessageLimiter, ManyThreadsShareOneTokenPerTick) {
  MessageLimiter limiter(Manual());
  TakeAll(limiter, 10);
  std::atomic<bool> stop{false};
  std::atomic<int> granted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        if (limiter.TryTakeToken()) granted.fetch_add(1);
      }
    });
  }
  for (int tick = 1; tick <= 100; ++tick) {
    limiter.Refill();
    while (granted.load() < tick) std::this_thread::yield();  // someone takes it
    ASSERT_EQ(limiter.Tokens(), 0);
    ASSERT_EQ(granted.load(), tick);  // and nobody else
  }
  stop = true;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(granted.load(), 100);
}

TEST(MessageLimiter, RacingForTheLastTokenGrantsExactlyOne) {
  for (int round = 0; round < 200; ++round) {
    MessageLimiter limiter(Manual());
    TakeAll(limiter, 9);
    std::atomic<int> granted{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        while (!go.load()) {
        }
        if (limiter.TryTakeToken()) granted.fetch_add(1);
      });
    }
    go = true;
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(granted.load(), 1);
  }
}

TEST(NextRefillDue, StaysOnTheFixedGrid) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  // A grid of start + k * period; served is the grid point of the tick just run.
  const std::chrono::steady_clock::time_point start(std::chrono::hours(5));
  struct Case {
    nanoseconds period, served, now, due;  // all but period after start
  };
  const Case cases[] = {
      {milliseconds(100), milliseconds(100), milliseconds(100), milliseconds(200)},  // on time
      {milliseconds(100), milliseconds(100), milliseconds(130), milliseconds(200)},  // late
      {milliseconds(100), milliseconds(100), milliseconds(199), milliseconds(200)},
      // A point the clock has reached counts as missed.
      {milliseconds(100), milliseconds(100), milliseconds(200), milliseconds(300)},
      {milliseconds(100), milliseconds(100), milliseconds(250), milliseconds(300)},  // one missed
      {milliseconds(100), milliseconds(300), milliseconds(1234), milliseconds(1300)},
      {milliseconds(100), milliseconds(100), milliseconds(40), milliseconds(200)},  // early
      {nanoseconds(7), nanoseconds(7), nanoseconds(30), nanoseconds(35)},
      {nanoseconds(1), nanoseconds(5), nanoseconds(5), nanoseconds(6)},
  };
  for (const Case& c : cases) {
    auto due = NextRefillDue(start + c.served, start + c.now, c.period);
    EXPECT_EQ(nanoseconds(due - start).count(), c.due.count())
        << "period " << c.period.count() << " served " << c.served.count() << " now "
        << c.now.count();
  }
}

TEST(RunRefillSchedule, LateWakesDoNotPushTheGridBack) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  using Clock = std::chrono::steady_clock;
  // A clock of the test's own: every wake comes 170 us after its due time, as on a busy
  // machine. Re-anchored at each late wake, tick 100 would be due 17 ms after its grid point.
  const Clock::time_point start(std::chrono::hours(5));
  Clock::time_point now = start;
  std::vector<Clock::time_point> dues;
  int ticks = 0;
  RunRefillSchedule(
      start, milliseconds(100),
      [&](Clock::time_point due) {
        if (dues.size() == 100) return false;
        dues.push_back(due);
        now = due + microseconds(170);
        return true;
      },
      [&] { return now; }, [&] { ++ticks; });
  ASSERT_EQ(dues.size(), 100u);
  EXPECT_EQ(ticks, 100);
  for (std::size_t k = 0; k < dues.size(); ++k) {
    ASSERT_EQ(std::chrono::duration_cast<microseconds>(dues[k] - start).count(),
              100'000 * static_cast<long long>(k + 1))
        << "tick " << k + 1;
  }
}

}  // namespace
}  // namespace trovik
