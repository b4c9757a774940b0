#include "rules/command_line.h"

#include <gtest/gtest.h>

namespace trovik::rules {
namespace {

TEST(SplitCommandLine, FollowsTheCRuntimeRules) {
  struct Case {
    const wchar_t* line;
    std::vector<std::wstring> arguments;
  };
  const Case cases[] = {
      {L"Trovik.exe", {L"Trovik.exe"}},
      {L"Trovik.exe ^a.*$ -n", {L"Trovik.exe", L"^a.*$", L"-n"}},
      {L"Trovik.exe *.txt ?", {L"Trovik.exe", L"*.txt", L"?"}},  // no wildcard expansion
      {L"\"C:\\Program Files\\Trovik.exe\" x", {L"C:\\Program Files\\Trovik.exe", L"x"}},
      {L"C:\\dir\\\"Trovik.exe\" x", {L"C:\\dir\\Trovik.exe", L"x"}},  // name keeps backslashes
      {L"t \"a b\"\tc", {L"t", L"a b", L"c"}},
      {L"t \"\"", {L"t", L""}},                // the empty argument
      {L"t a\\\\b", {L"t", L"a\\\\b"}},        // backslashes not before a quote stay
      {L"t a\\\\\"b c\"", {L"t", L"a\\b c"}},  // 2n backslashes + quote: n, quote toggles
      {L"t a\\\\\\\"b", {L"t", L"a\\\"b"}},    // 2n+1 backslashes + quote: n and a quote
      {L"t \"a\"\"b\"", {L"t", L"a\"b"}},      // doubled quote inside quotes
      {L"t \"a\\\\\" b", {L"t", L"a\\", L"b"}},
      {L"t   x   ", {L"t", L"x"}},
      {L"t \"^file\\.ext$\" --network", {L"t", L"^file\\.ext$", L"--network"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SplitCommandLine(c.line), c.arguments) << std::wstring(c.line).size();
  }
}

}  // namespace
}  // namespace trovik::rules
