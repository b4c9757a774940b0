// Native text: names and paths travel in the platform's own code units (UTF-16 on Windows, bytes
// on POSIX), so no name is converted on the walk's hot path. Text is encoded once, where it leaves
// the process (console.h).
#pragma once

#include <string>
#include <string_view>

namespace trovik {

#ifdef _WIN32
using NativeChar = wchar_t;
#define TROVIK_NATIVE(text) L##text
inline constexpr NativeChar kPathSeparator = L'\\';
inline constexpr std::wstring_view kLineEnd = L"\r\n";
#else
using NativeChar = char;
#define TROVIK_NATIVE(text) text
inline constexpr NativeChar kPathSeparator = '/';
inline constexpr std::string_view kLineEnd = "\n";
#endif

using NativeString = std::basic_string<NativeChar>;
using NativeView = std::basic_string_view<NativeChar>;

// The separator to put between a directory's full path and a child's name: none after a path
// that already ends in one (only a root does: C:\ or /).
inline NativeView SeparatorAfter(NativeView directory) {
  static constexpr NativeChar separator[] = {kPathSeparator, 0};
  if (!directory.empty() && directory.back() == kPathSeparator) return {};
  return NativeView(separator, 1);
}

// Full path of a child: the directory's full path, the separator where needed, the name.
inline NativeString JoinPath(NativeView directory, NativeView name) {
  NativeView separator = SeparatorAfter(directory);
  NativeString path;
  path.reserve(directory.size() + separator.size() + name.size());
  path.append(directory).append(separator).append(name);
  return path;
}

// Appends the decimal digits of an unsigned count: no sign, no grouping, zeros in front up to
// width digits.
inline void AppendDecimal(NativeString& out, unsigned long long value, int width = 1) {
  NativeChar digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<NativeChar>(TROVIK_NATIVE('0') + value % 10);
    value /= 10;
  } while (value != 0);
  if (width > count) out.append(static_cast<std::size_t>(width - count), TROVIK_NATIVE('0'));
  while (count > 0) out.push_back(digits[--count]);
}

// Decimal digits of an unsigned count: no sign, no grouping, no leading zeros.
inline NativeString ToNativeDecimal(unsigned long long value) {
  NativeString text;
  AppendDecimal(text, value);
  return text;
}

}  // namespace trovik
