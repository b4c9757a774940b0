/*
 * Turns elapsed counter readings into stamp text: one floating-point scaling gives whole ticks,
 * then integer division and remainder split them into the fields.
 */
#include "logging/timestamp.h"

namespace trovik {

namespace {
constexpr std::int64_t kTicksPerSecond = 10'000'000;
}  // namespace

std::int64_t CounterToTicks(std::int64_t elapsed, double factor) {
  return static_cast<std::int64_t>(static_cast<double>(elapsed) * factor);
}

NativeString FormatTimestamp(std::int64_t ticks) {
  NativeString text;
  text.reserve(24);
  AppendTimestamp(ticks, text);
  return text;
}

void AppendTimestamp(std::int64_t ticks, NativeString& text) {
  if (ticks < 0) ticks = 0;  // elapsed time on a monotonic clock; never shown with a sign
  // For example, 937,845,000,000 ticks are 93,784 whole seconds with 5,000,000 ticks left over;
  // that is 26 whole hours, so 1 day and 2 hours, giving 1.02:03:04.5000000.
  std::int64_t wholeSeconds = ticks / kTicksPerSecond;
  std::int64_t fraction = ticks % kTicksPerSecond;
  std::int64_t wholeHours = wholeSeconds / 3600;
  std::int64_t days = wholeHours / 24;
  if (days > 0) {
    AppendDecimal(text, days, 1);
    text.push_back(TROVIK_NATIVE('.'));
  }
  AppendDecimal(text, wholeHours % 24, 2);
  text.push_back(TROVIK_NATIVE(':'));
  AppendDecimal(text, (wholeSeconds / 60) % 60, 2);
  text.push_back(TROVIK_NATIVE(':'));
  AppendDecimal(text, wholeSeconds % 60, 2);
  if (fraction != 0) {
    text.push_back(TROVIK_NATIVE('.'));
    // Padded to seven digits because position carries the value: 5 ticks must read .0000005, not
    // .5.
    AppendDecimal(text, fraction, 7);
  }
}

}  // namespace trovik
