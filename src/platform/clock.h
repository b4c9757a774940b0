// A monotonic high-resolution clock.
#pragma once

#include <cstdint>

namespace trovik::platform {

// The current reading of the monotonic counter.
std::int64_t ReadPerformanceCounter();

// Counter readings per second (10,000,000 on POSIX, where readings are 100 ns units).
std::int64_t PerformanceFrequency();

}  // namespace trovik::platform
