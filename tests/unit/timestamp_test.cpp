/*
 * Checks the scaling of counter readings to ticks and the writing of ticks as elapsed-time text
 * against fixed values. Ten million ticks make a second, hence seven fraction digits.
 */
#include "logging/timestamp.h"

#include <gtest/gtest.h>

#include "utf8_text.h"

namespace trovik {
namespace {


struct StampCase {
  std::int64_t ticks;
  const char* text;
};

TEST(FormatTimestamp, FollowsTheElapsedTimeFormat) {
  constexpr std::int64_t second = 10'000'000;
  // Days appear from 24 hours on, before a period: 26 h 3 min 4 s and 5 ticks give
  // 1.02:03:04.0000005.
  const StampCase cases[] = {
      {0, "00:00:00"},
      {1, "00:00:00.0000001"},
      {9876, "00:00:00.0009876"},
      {12'345'678, "00:00:01.2345678"},
      {2 * second, "00:00:02"},  // a whole second has no fraction
      {59 * second + 9'999'999, "00:00:59.9999999"},
      {3600 * second, "01:00:00"},
      {(23 * 3600 + 59 * 60 + 59) * second, "23:59:59"},
      {24 * 3600 * second, "1.00:00:00"},
      {((24 + 2) * 3600 + 3 * 60 + 4) * second + 5, "1.02:03:04.0000005"},
      {123LL * 24 * 3600 * second, "123.00:00:00"},
  };
  for (const StampCase& c : cases) {
    EXPECT_EQ(FormatTimestamp(c.ticks), N(c.text)) << "ticks " << c.ticks;
  }
}

TEST(CounterToTicks, ScalesAndTruncatesTowardZero) {
  EXPECT_EQ(CounterToTicks(12'345'678, 1.0), 12'345'678);  // a 10 MHz counter
  // One count gives 3.33 ticks, cut to 3, while three million must give exactly ten million
  // although the ratio has no exact double.
  const double threeMegahertz = 10'000'000.0 / 3'000'000.0;
  EXPECT_EQ(CounterToTicks(1, threeMegahertz), 3);  // 3.33 ticks
  EXPECT_EQ(CounterToTicks(3'000'000, threeMegahertz), 10'000'000);
  EXPECT_EQ(CounterToTicks(1000, 0.01), 10);
}

}  // namespace
}  // namespace trovik
