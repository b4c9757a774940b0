// How a terminal is shown a value (a name, a path, an argument): the same rule on both builds,
// over UTF-8 bytes on POSIX and UTF-16 on Windows.
#include "platform/console.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

#include "utf8_text.h"

namespace trovik::platform::console {
namespace {


NativeString Shown(const NativeString& text) {
  NativeString out = N("kept:");
  AppendForTerminal(text, out);
  return out;
}

struct ShownCase {
  const char* label;
  std::string text;
  std::string shown;
};

void PrintTo(const ShownCase& row, std::ostream* out) { *out << row.label; }

class ShownOnTerminal : public ::testing::TestWithParam<ShownCase> {};

TEST_P(ShownOnTerminal, ControlsBecomeOneQuestionMarkEach) {
  EXPECT_EQ(Shown(N(GetParam().text)), N("kept:" + GetParam().shown));
}

INSTANTIATE_TEST_SUITE_P(
    BothBuilds, ShownOnTerminal,
    ::testing::Values(
        ShownCase{"Plain", "C:\\dir/notes.txt", "C:\\dir/notes.txt"}, ShownCase{"Empty", "", ""},
        ShownCase{"LineFeedCannotStartALine", "a\n00:00:01 [INFO] Found file 'x'",
                  "a?00:00:01 [INFO] Found file 'x'"},
        ShownCase{"CarriageReturnAndNul", std::string("a\rb\0c", 5), "a?b?c"},
        ShownCase{"EscapeAndBell", "ring\x07\x1b[2J", "ring??[2J"},
        ShownCase{"TabStays", "a\tb", "a\tb"}, ShownCase{"Delete", "a\x7f", "a?"},
        ShownCase{"C1Controls",
                  "\xc2\x80\xc2\x85\xc2\x9b"
                  "31m\xc2\x9f",
                  "???31m?"},
        ShownCase{"LettersBesideC1Stay", "\xc2\xa0\xc3\xa9\xc4\x9b", "\xc2\xa0\xc3\xa9\xc4\x9b"},
        ShownCase{"EmbeddingsAndOverrides",
                  "a\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae"
                  "b",
                  "a?????b"},
        ShownCase{"Isolates",
                  "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9"
                  "x",
                  "????x"},
        ShownCase{"Marks", "\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "???"},
        ShownCase{"LineAndParagraphSeparators",
                  "a\xe2\x80\xa8"
                  "b\xe2\x80\xa9",
                  "a?b?"},
        ShownCase{"NeighboursOfTheBidiControlsStay",
                  "\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xd8\x9b",
                  "\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xd8\x9b"},
        ShownCase{"OutsideTheBasicPlane", "\xf0\x9f\x98\x80.txt", "\xf0\x9f\x98\x80.txt"}),
    [](const auto& row) { return std::string(row.param.label); });

#ifndef _WIN32
// Names are bytes: what is not valid UTF-8 would reach the terminal byte by byte, where a byte in
// 0x80-0x9F may be taken for a C1 control (0x9B starts a control sequence) and most others are
// dropped, so that one name looks like another. Each such byte is one '?'.
INSTANTIATE_TEST_SUITE_P(
    Bytes, ShownOnTerminal,
    ::testing::Values(ShownCase{"RawControlSequenceIntroducer",
                                "csi\x9b"
                                "31m",
                                "csi?31m"},
                      ShownCase{"EveryStrayC1Byte", "\x80\x85\x9f", "???"},
                      ShownCase{"StrayLatin1Letter", "caf\xe9.pdf", "caf?.pdf"},
                      ShownCase{"EveryOtherStrayByte", "\xa0\xc3\xff\xfeREADME", "????README"},
                      ShownCase{"TruncatedSequence", "\xe2\x80", "??"},
                      ShownCase{"TruncatedSequenceBeforeAValidOne", "\xe2\xc3\xa9", "?\xc3\xa9"},
                      ShownCase{"OverlongFormOfCsi", "\xc1\x9b", "??"},
                      ShownCase{"EncodedSurrogateIsNotValid", "\xed\xa0\x9b", "???"},
                      ShownCase{"ContinuationInsideAValidLetterStays", "\xe4\x9b\x80",
                                "\xe4\x9b\x80"},
                      ShownCase{"OverlongLineFeedDoesNotSlipThrough", "\xc0\x8a", "??"},
                      ShownCase{"FourByteLimits", "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
                                "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
                      ShownCase{"BeyondU10FFFFAndOverlongFourBytes",
                                "\xf4\x90\x80\x80\xf0\x8f\x9b\x9b", "????????"}),
    [](const auto& row) { return std::string(row.param.label); });
#else
TEST(ShownOnTerminalUtf16, LoneSurrogatesAndC1CodeUnitsAreSeparateCases) {
  // A lone surrogate is left to the encoding (U+FFFD in UTF-8); U+009B is a C1 control.
  NativeString text = std::wstring(L"a") + wchar_t(0xD800) + wchar_t(0x009B) + wchar_t(0xDC00);
  EXPECT_EQ(Shown(text), std::wstring(L"kept:a") + wchar_t(0xD800) + L"?" + wchar_t(0xDC00));
}
#endif

}  // namespace
}  // namespace trovik::platform::console
