// Test texts are written in UTF-8; on Windows they are widened to UTF-16, the native text there.
// N and P are what the tests call.
#pragma once

#include <string>
#include <string_view>

#include "platform/native.h"

namespace trovik {

inline NativeString FromUtf8(std::string_view text) {
#ifdef _WIN32
  std::wstring wide;
  for (std::size_t i = 0; i < text.size();) {
    auto lead = static_cast<unsigned char>(text[i++]);
    int extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    char32_t c = extra ? lead & (0x3F >> extra) : lead;
    while (extra-- > 0 && i < text.size()) {
      c = (c << 6) | (static_cast<unsigned char>(text[i++]) & 0x3F);
    }
    if (c >= 0x10000) {
      wide.push_back(static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10)));
      wide.push_back(static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      wide.push_back(static_cast<wchar_t>(c));
    }
  }
  return wide;
#else
  return NativeString(text);
#endif
}

// A test's text, written in UTF-8, as the build's native text.
inline NativeString N(std::string_view text) { return FromUtf8(text); }

// A test's path: each "/" in the literal stands for the build's own separator.
inline NativeString P(std::string_view text) {
  NativeString path = N(text);
  for (NativeChar& c : path) {
    if (c == TROVIK_NATIVE('/')) c = kPathSeparator;
  }
  return path;
}

}  // namespace trovik
