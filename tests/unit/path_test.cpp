/*
 * Checks that a folder and a name are joined by exactly one separator, and that numbers become
 * bare decimal digits.
 */
#include <gtest/gtest.h>

#include "platform/native.h"
#include "utf8_text.h"

namespace trovik {
namespace {


TEST(JoinPath, AddsOneSeparatorExceptAfterARoot) {
  EXPECT_EQ(JoinPath(P("/"), N("pagefile.sys")), P("/pagefile.sys"));
  EXPECT_EQ(JoinPath(P("/Windows"), N("System32")), P("/Windows/System32"));
  EXPECT_EQ(JoinPath(P("/a/b"), N("name ending in a period.")), P("/a/b/name ending in a period."));
#ifdef _WIN32
  EXPECT_EQ(JoinPath(L"C:\\", L"pagefile.sys"), L"C:\\pagefile.sys");
#endif
}

TEST(ToNativeDecimal, PlainDigits) {
  EXPECT_EQ(ToNativeDecimal(0), N("0"));
  EXPECT_EQ(ToNativeDecimal(1234567), N("1234567"));
  // The largest unsigned 64-bit value, 2^64 - 1, has twenty digits, the most a result can need.
  EXPECT_EQ(ToNativeDecimal(18446744073709551615ULL), N("18446744073709551615"));
}

}  // namespace
}  // namespace trovik
