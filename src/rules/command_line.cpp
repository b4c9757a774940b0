/*
 * Splits in one pass with a shared index: the program name is read first under its own quote rule,
 * then each argument under the backslash rules.
 */
#include "rules/command_line.h"

namespace trovik::rules {

namespace {

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

std::wstring ProgramName(std::wstring_view line, std::size_t& i) {
  std::wstring name;
  bool quoted = false;
  for (; i < line.size(); ++i) {
    wchar_t c = line[i];
    if (c == L'"') {
      quoted = !quoted;
      continue;
    }
    if (!quoted && IsBlank(c)) break;
    name.push_back(c);
  }
  return name;
}

}  // namespace

std::vector<std::wstring> SplitCommandLine(std::wstring_view line) {
  std::vector<std::wstring> arguments;
  std::size_t i = 0;
  // Pushed even for an empty line, so CommandLineArguments can erase the first element without a
  // check.
  arguments.push_back(ProgramName(line, i));
  for (;;) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i >= line.size()) break;
    std::wstring argument;
    bool quoted = false;
    while (i < line.size()) {
      std::size_t slashes = 0;
      while (i < line.size() && line[i] == L'\\') {
        ++slashes;
        ++i;
      }
      if (i < line.size() && line[i] == L'"') {
        // Three backslashes and a quote give one backslash and a literal quote; two give one
        // backslash and toggle quoting.
        argument.append(slashes / 2, L'\\');
        if (slashes % 2 == 1) {
          argument.push_back(L'"');
        } else if (quoted && i + 1 < line.size() && line[i + 1] == L'"') {
          argument.push_back(L'"');
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
        continue;
      }
      argument.append(slashes, L'\\');
      if (i >= line.size() || (!quoted && IsBlank(line[i]))) break;
      argument.push_back(line[i]);
      ++i;
    }
    // An argument is pushed even when empty, so "" on the line keeps its place.
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

}  // namespace trovik::rules
