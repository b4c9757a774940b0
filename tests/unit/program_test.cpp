#include "app/program.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "usage_text.h"
#include "utf8_text.h"

namespace trovik {
namespace {


TEST(IsNetworkSwitch, FoldsOnlyTheAsciiLetters) {
  struct Case {
    NativeString argument;
    bool accepted;
  };
  const Case cases[] = {
      {N("--network"), true},
      {N("--NETWORK"), true},
      {N("--Network"), true},
      {N("-n"), true},
      {N("-N"), true},
      {N("--net"), false},
      {N("-network"), false},
      {N("/n"), false},
      {N("-n "), false},
      {N(" -n"), false},
      {N(""), false},
      {N("--networks"), false},
      {N("\xe2\x80\x94network"), false},  // an em dash is not two hyphens
#ifdef _WIN32
      {L"-\u0130", false},         // dotted capital I folds to i only under some cultures
      {L"-\u0131", false},         // dotless i
      {L"--networ\u212a", false},  // Kelvin sign, not K
#endif
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsNetworkSwitch(c.argument), c.accepted) << c.argument.size();
  }
}

TEST(UsageText, IsTheNineLinesExactly) {
  const NativeString expected = N(kExpectedUsageText);
  NativeView usage = UsageText();
  EXPECT_EQ(NativeString(usage), expected);
  EXPECT_EQ(std::count(usage.begin(), usage.end(), TROVIK_NATIVE('\n')), 8);
  EXPECT_EQ(std::count(usage.begin(), usage.end(), TROVIK_NATIVE('\\')), 2);
  EXPECT_NE(usage.back(), TROVIK_NATIVE('\n'));
}

}  // namespace
}  // namespace trovik
