// The extended-length rule, apart from the system calls so that it can be tested and fuzzed on
// any build.
#include "platform/win32/long_path.h"

namespace trovik::platform {

namespace win32 {

namespace {

constexpr std::size_t kMaxPath = 260;
constexpr std::wstring_view kExtendedPrefix = L"\\\\?\\";
constexpr std::wstring_view kExtendedUncPrefix = L"\\\\?\\UNC\\";

bool StartsWith(std::wstring_view text, std::wstring_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The usual path rules drop a period or a space at the end of any component, not only the last:
// a child of D:\dir. would be looked for under D:\dir.
bool HasComponentEndingInPeriodOrSpace(std::wstring_view path) {
  for (std::size_t i = 1; i <= path.size(); ++i) {
    bool componentEnds = i == path.size() || path[i] == L'\\';
    if (componentEnds && (path[i - 1] == L'.' || path[i - 1] == L' ')) return true;
  }
  return false;
}

}  // namespace

std::wstring PathForOpen(std::wstring_view fullPath) {
  bool needsPrefix = fullPath.size() >= kMaxPath || HasComponentEndingInPeriodOrSpace(fullPath);
  if (!needsPrefix || StartsWith(fullPath, kExtendedPrefix) || StartsWith(fullPath, L"\\\\.\\")) {
    return std::wstring(fullPath);
  }
  std::wstring path;
  if (StartsWith(fullPath, L"\\\\")) {
    path.reserve(kExtendedUncPrefix.size() + fullPath.size() - 2);
    path.append(kExtendedUncPrefix).append(fullPath.substr(2));
  } else {
    path.reserve(kExtendedPrefix.size() + fullPath.size());
    path.append(kExtendedPrefix).append(fullPath);
  }
  return path;
}

}  // namespace win32

}  // namespace trovik::platform
