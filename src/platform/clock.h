// A monotonic high-resolution clock, for the log's stamps.
#pragma once

#include <cstdint>

namespace trovik::platform::clock {

// The current reading, in the clock's own ticks.
std::int64_t Now();

// Ticks per second: the performance counter's frequency on Windows; 10,000,000 on POSIX, where
// ticks are 100 ns units.
std::int64_t TicksPerSecond();

}  // namespace trovik::platform::clock
