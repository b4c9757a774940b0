// Every stamp reads back as the ticks it was made from, in the shape the log promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "logging/timestamp.h"

namespace {

// Stops the run at a missing or non-digit character instead of returning a partial number, so a
// malformed stamp cannot pass as a value.
std::int64_t Digits(const std::string& text, std::size_t from, std::size_t count) {
  std::int64_t value = 0;
  for (std::size_t i = from; i < from + count; ++i) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') std::abort();
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < sizeof(std::int64_t)) return 0;
  std::int64_t ticks;
  std::memcpy(&ticks, data, sizeof(ticks));
  // Folds negative input onto zero and up without overflow: -1 becomes 0, and the lowest value
  // becomes the highest, where plain negation would overflow.
  if (ticks < 0) ticks = -(ticks + 1);
  std::string stamp = trovik::FormatTimestamp(ticks);

  std::size_t dot = stamp.find('.');
  std::int64_t days = 0;
  std::size_t clock = 0;
  // A dot ahead of the first colon ends a day count; one after it starts the fraction, so
  // 00:00:01.5000000 leaves days at 0.
  if (dot != std::string::npos && dot < stamp.find(':')) {
    days = Digits(stamp, 0, dot);
    if (days == 0 || stamp[0] == '0') std::abort();  // a day count only from one day on
    clock = dot + 1;
  }
  if (stamp[clock + 2] != ':' || stamp[clock + 5] != ':') std::abort();
  std::int64_t hours = Digits(stamp, clock, 2);
  std::int64_t minutes = Digits(stamp, clock + 3, 2);
  std::int64_t seconds = Digits(stamp, clock + 6, 2);
  std::int64_t fraction = 0;
  std::size_t end = clock + 8;
  if (stamp.size() > end) {
    if (stamp[end] != '.' || stamp.size() != end + 8) std::abort();
    fraction = Digits(stamp, end + 1, 7);
    if (fraction == 0) std::abort();  // a whole second has no fraction
  }
  if (hours > 23 || minutes > 59 || seconds > 59) std::abort();
  // A tick is a ten-millionth of a second: 1.00:00:01.0000005 gives 86401 * 10'000'000 + 5 =
  // 864010000005.
  std::int64_t back = (((days * 24 + hours) * 60 + minutes) * 60 + seconds) * 10'000'000 + fraction;
  if (back != ticks) std::abort();
  return 0;
}
