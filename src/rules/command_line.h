// The Windows command-line split, as the universal C runtime makes its wide argument vector.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace trovik::rules {

// Splits a process command line into arguments, the program's own path first: the program
// name ends at the first space or tab outside quotes and keeps backslashes as they are; in the
// arguments, 2n backslashes before a quote give n and the quote toggles quoting, 2n+1 give n
// and a literal quote, a doubled quote inside quotes gives one quote, other backslashes are
// literal. No wildcard is expanded.
std::vector<std::wstring> SplitCommandLine(std::wstring_view commandLine);

}  // namespace trovik::rules
