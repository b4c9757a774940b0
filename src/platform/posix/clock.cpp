#include "platform/clock.h"

#include <time.h>

namespace trovik::platform {

// Readings are in 100 ns units, so the logger's tick factor is exactly 1 as on a 10 MHz counter.
std::int64_t ReadPerformanceCounter() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 10'000'000 + now.tv_nsec / 100;
}

std::int64_t PerformanceFrequency() { return 10'000'000; }

}  // namespace trovik::platform
