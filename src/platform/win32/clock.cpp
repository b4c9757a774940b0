#include "platform/clock.h"

#include "platform/win32/windows.h"

namespace trovik::platform::clock {

std::int64_t Now() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);  // cannot fail on Windows XP and later
  return now.QuadPart;
}

std::int64_t TicksPerSecond() {
  static const std::int64_t frequency = [] {
    LARGE_INTEGER value;
    QueryPerformanceFrequency(&value);
    return value.QuadPart;
  }();
  return frequency;
}

}  // namespace trovik::platform::clock
