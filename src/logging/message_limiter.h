// The token bucket that admits log lines while the walk runs: a burst of TokenLimit lines, then
// TokensPerPeriod for every ReplenishmentPeriod, for all threads together.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace trovik {

class MessageLimiter {
 public:
  struct Settings {
    std::int32_t TokenLimit = 10;
    std::int32_t TokensPerPeriod = 1;
    std::chrono::nanoseconds ReplenishmentPeriod = std::chrono::milliseconds(100);
    // Ticks come from the limiter's own timer; without it nothing refills the bucket (tests
    // drive the ticks themselves).
    bool AutoReplenishment = true;
  };

  // Starts full. With AutoReplenishment, starts a timer whose first tick comes one period from
  // now and then every period on a fixed grid of a monotonic clock; the timer never keeps the
  // process alive and the limiter is never destroyed while it runs (the logger keeps it).
  explicit MessageLimiter(const Settings& settings);
  MessageLimiter(const MessageLimiter&) = delete;
  MessageLimiter& operator=(const MessageLimiter&) = delete;

  // Takes one token if one is there: true (granted) or false (refused), at once, from any
  // thread. A refusal costs one read of the shared count and writes nothing.
  bool TryTakeToken();

  // Tokens available now.
  std::int32_t Tokens() const { return tokens.load(std::memory_order_relaxed); }

  // One tick: adds TokensPerPeriod, not beyond TokenLimit; a tick that finds the bucket full is
  // lost. The timer calls it; without AutoReplenishment, whoever drives the ticks does. Safe
  // from any thread.
  void Refill();

 private:
  void StartRefillTimer();

  const Settings settings_;
  // The lock the bucket needs is the compare-and-swap on this one word.
  std::atomic<std::int32_t> tokens;
};

// When the refill timer's next tick is due, on the fixed grid start + k * period (k >= 1), given
// the due time of the tick just served and the time now: the next grid point after it, or, where
// that has passed too, the first grid point after now. A late tick does not push the grid back,
// and grid points missed entirely are skipped rather than run in a burst. Period must be positive.
std::chrono::steady_clock::time_point NextRefillDue(std::chrono::steady_clock::time_point served,
                                                    std::chrono::steady_clock::time_point now,
                                                    std::chrono::steady_clock::duration period);

// The refill timer's loop: the first tick is due one period after start, each later one where
// NextRefillDue puts it after the previous tick's due time (not after the late wake). For each
// it calls sleepUntil(due), then tick; it returns once sleepUntil returns false, which the
// timer's own sleep never does. now reads the clock that sleepUntil waits on.
template <class SleepUntil, class Now, class Tick>
void RunRefillSchedule(std::chrono::steady_clock::time_point start,
                       std::chrono::steady_clock::duration period, SleepUntil&& sleepUntil,
                       Now&& now, Tick&& tick) {
  std::chrono::steady_clock::time_point due = start + period;
  while (sleepUntil(due)) {
    tick();
    due = NextRefillDue(due, now(), period);
  }
}

}  // namespace trovik
