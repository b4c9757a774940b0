// The path handed to the open names the same entry as the full path: either it is the full path
// itself, or the extended-length prefix followed by it (\\?\UNC\ in place of a UNC path's two
// backslashes), and the prefix is used exactly where the usual path rules would change it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/win32/long_path.h"

namespace {

bool WouldBeCut(const std::wstring& path) {
  if (path.size() >= 260) return true;
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if ((i == path.size() || path[i] == L'\\') && (path[i - 1] == L'.' || path[i - 1] == L' ')) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Paths from a small alphabet, so separators, periods and spaces come up often.
  static const wchar_t alphabet[] = {L'a', L'\\', L'.', L' ', L'C', L':', L'?', L'\x00e9'};
  std::wstring path;
  for (std::size_t i = 0; i < size; ++i) {
    std::size_t count = 1 + (data[i] >> 3) % 40;  // runs, so long paths are reached too
    path.append(count, alphabet[data[i] & 7]);
  }
  std::wstring opened = trovik::platform::win32::PathForOpen(path);
  bool extended = path.rfind(L"\\\\?\\", 0) == 0 || path.rfind(L"\\\\.\\", 0) == 0;
  if (!WouldBeCut(path) || extended) {
    if (opened != path) std::abort();
  } else if (path.rfind(L"\\\\", 0) == 0) {
    if (opened != L"\\\\?\\UNC\\" + path.substr(2)) std::abort();
  } else if (opened != L"\\\\?\\" + path) {
    std::abort();
  }
  return 0;
}
