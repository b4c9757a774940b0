// UTF-16 to UTF-8, for console output in code page 65001 and for the text of errors.
#pragma once

#include <string>
#include <string_view>

namespace trovik::platform::win32 {

// Appends text to out as UTF-8. Surrogate pairs become one four-byte sequence; a surrogate
// without its partner (file names may hold one) becomes U+FFFD, so no name is dropped or cut.
void AppendUtf8(std::wstring_view text, std::string& out);

inline std::string ToUtf8(std::wstring_view text) {
  std::string out;
  AppendUtf8(text, out);
  return out;
}

}  // namespace trovik::platform::win32
