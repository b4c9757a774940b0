#include "platform/clock.h"

#include <time.h>

namespace trovik::platform::clock {

// Ticks are 100 ns units, so the logger's tick factor is exactly 1, as on a 10 MHz counter.
std::int64_t Now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 10'000'000 + now.tv_nsec / 100;
}

std::int64_t TicksPerSecond() { return 10'000'000; }

}  // namespace trovik::platform::clock
