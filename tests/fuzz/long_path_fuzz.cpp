// The path handed to the open names the same entry as the full path: either the full path
// itself, or the extended-length prefix followed by it with forward slashes turned into
// backslashes (\\?\UNC\ in place of a UNC path's two leading separators). The prefixed form is
// used for exactly the absolute paths whose components need no resolving, and never carries a
// component the file system would take literally (".", "..", an empty one inside the path).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "rules/long_path.h"

namespace {

std::wstring Backslashed(std::wstring path) {
  for (wchar_t& c : path) {
    if (c == L'/') c = L'\\';
  }
  return path;
}

std::vector<std::wstring> Components(const std::wstring& backslashed) {
  std::vector<std::wstring> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = backslashed.find(L'\\', start);
    parts.push_back(backslashed.substr(start, end - start));
    if (end == std::wstring::npos) return parts;
    start = end + 1;
  }
}

bool Resolvable(const std::wstring& rest) {
  std::vector<std::wstring> parts = Components(rest);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == L"." || parts[i] == L"..") return false;
    if (parts[i].empty() && i + 1 != parts.size()) return false;
  }
  return true;
}

// What the open must be given for path, worked out from the backslashed spelling.
std::wstring Expected(const std::wstring& path) {
  std::wstring b = Backslashed(path);
  if (b.size() >= 4 && b[0] == L'\\' && b[1] == L'\\' && (b[2] == L'?' || b[2] == L'.') &&
      b[3] == L'\\') {
    return path;
  }
  wchar_t letter = b.empty() ? 0 : (b[0] | 0x20);
  if (b.size() >= 3 && letter >= L'a' && letter <= L'z' && b[1] == L':' && b[2] == L'\\') {
    return Resolvable(b.substr(3)) ? L"\\\\?\\" + b : path;
  }
  if (b.size() >= 2 && b[0] == L'\\' && b[1] == L'\\') {
    return Resolvable(b.substr(2)) ? L"\\\\?\\UNC\\" + b.substr(2) : path;
  }
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Paths from a small alphabet, so separators, periods, drive prefixes and device names come up
  // often.
  static const wchar_t* const alphabet[] = {L"a", L"\\",     L"/",   L".",    L" ",  L"C:",
                                            L"?", L"\x00e9", L"NUL", L"\\\\", L"..", L"z:\\"};
  constexpr std::size_t kLetters = sizeof(alphabet) / sizeof(alphabet[0]);
  std::wstring path;
  for (std::size_t i = 0; i < size; ++i) {
    std::size_t count = 1 + (data[i] / kLetters) % 20;  // runs, so long paths are reached too
    for (std::size_t k = 0; k < count; ++k) path.append(alphabet[data[i] % kLetters]);
  }
  std::wstring opened = trovik::rules::PathForOpen(path);
  if (opened != Expected(path)) std::abort();
  if (opened != path) {
    if (opened.find(L'/') != std::wstring::npos) std::abort();
    if (opened.find(L"\\.\\") != std::wstring::npos) std::abort();
  }
  return 0;
}
