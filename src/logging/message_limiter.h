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

 private:
  friend class MessageLimiterTicks;
  // One tick: adds TokensPerPeriod, not beyond TokenLimit; a tick that finds the bucket full is
  // lost.
  void Refill();
  void StartRefillTimer();

  const Settings settings_;
  // The lock the bucket needs is the compare-and-swap on this one word.
  std::atomic<std::int32_t> tokens;
};

// Drives the ticks of a limiter built without AutoReplenishment.
class MessageLimiterTicks {
 public:
  static void Tick(MessageLimiter& limiter) { limiter.Refill(); }
};

}  // namespace trovik
