/*
 * Keeps the bucket as one atomic count: callers take tokens by compare-and-swap while a detached
 * timer thread adds them back, so no lock is held. The timer thread runs RunRefillSchedule, which
 * asks NextRefillDue for each later deadline.
 */
#include "logging/message_limiter.h"

#include <algorithm>
#include <thread>

#include "platform/threads.h"

namespace trovik {

namespace {
constexpr std::size_t kTimerStackBytes = 256 * 1024;
}

MessageLimiter::MessageLimiter(const Settings& settings)
    : settings_(settings), tokens(settings.TokenLimit) {
  if (settings_.AutoReplenishment) StartRefillTimer();
}

bool MessageLimiter::TryTakeToken() {
  std::int32_t available = tokens.load(std::memory_order_relaxed);
  // A failed exchange reloads available, so the test is repeated on the current count, which never
  // drops below zero.
  while (available >= 1) {
    if (tokens.compare_exchange_weak(available, available - 1, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

void MessageLimiter::Refill() {
  std::int32_t available = tokens.load(std::memory_order_relaxed);
  while (available < settings_.TokenLimit) {
    std::int32_t refilled = std::min(settings_.TokenLimit, available + settings_.TokensPerPeriod);
    if (tokens.compare_exchange_weak(available, refilled, std::memory_order_release,
                                     std::memory_order_relaxed)) {
      return;
    }
  }
}

std::chrono::steady_clock::time_point NextRefillDue(std::chrono::steady_clock::time_point served,
                                                    std::chrono::steady_clock::time_point now,
                                                    std::chrono::steady_clock::duration period) {
  std::chrono::steady_clock::time_point due = served + period;
  // Period 100, served 100, now 350: due is 200, then 200 + (150 / 100 + 1) * 100 = 400. A due
  // equal to now also moves on.
  if (due <= now) due += ((now - due) / period + 1) * period;
  return due;
}

void MessageLimiter::StartRefillTimer() {
  using Clock = std::chrono::steady_clock;
  // At least one clock tick, since NextRefillDue divides by the period.
  const Clock::duration period = std::max<Clock::duration>(
      std::chrono::duration_cast<Clock::duration>(settings_.ReplenishmentPeriod),
      Clock::duration(1));
  // Read before the thread exists, so a slow thread start does not shift the grid.
  const Clock::time_point start = Clock::now();
  platform::StartDetachedThread(kTimerStackBytes, [this, period, start] {
    RunRefillSchedule(
        start, period,
        [](Clock::time_point due) {
          std::this_thread::sleep_until(due);
          return true;
        },
        [] { return Clock::now(); }, [this] { Refill(); });
  });
}

}  // namespace trovik
