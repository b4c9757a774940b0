// The elapsed-time stamp at the start of every log line.
#pragma once

#include <cstdint>

#include "platform/native.h"

namespace trovik {

// Counter readings to 100 ns ticks: elapsed readings times factor (10,000,000 over the
// counter's frequency, in double precision), truncated toward zero.
std::int64_t CounterToTicks(std::int64_t elapsed, double factor);

// [d.]hh:mm:ss[.fffffff] for a count of 100 ns ticks: the day count only from one day on, the
// seven-digit fraction only where it is not zero.
NativeString FormatTimestamp(std::int64_t ticks);
// The same text, appended to text.
void AppendTimestamp(std::int64_t ticks, NativeString& text);

}  // namespace trovik
