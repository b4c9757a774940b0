// The extended-length rule, apart from the system calls so that it can be tested and fuzzed on
// any build.
#include "rules/long_path.h"

namespace trovik::rules {

namespace {

constexpr std::wstring_view kExtendedPrefix = L"\\\\?\\";
constexpr std::wstring_view kExtendedUncPrefix = L"\\\\?\\UNC\\";

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool IsDriveLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

// \\?\, \\.\ and their forward-slash spellings already name the device namespace.
bool IsDeviceNamespace(std::wstring_view path) {
  return path.size() >= 4 && IsSeparator(path[0]) && IsSeparator(path[1]) &&
         (path[2] == L'?' || path[2] == L'.') && IsSeparator(path[3]);
}

// The extended-length form passes every component to the file system as it stands, so a ".",
// ".." or empty component would be looked up by that name instead of being resolved.
bool HasComponentOnlyTheUsualRulesResolve(std::wstring_view components) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= components.size(); ++i) {
    if (i < components.size() && !IsSeparator(components[i])) continue;
    std::wstring_view component = components.substr(start, i - start);
    bool last = i == components.size();
    if (component == L"." || component == L".." || (component.empty() && !last)) return true;
    start = i + 1;
  }
  return false;
}

// prefix, then rest with every forward slash turned into a backslash.
std::wstring Extended(std::wstring_view prefix, std::wstring_view rest) {
  std::wstring path;
  path.reserve(prefix.size() + rest.size());
  path.append(prefix);
  for (wchar_t c : rest) path.push_back(c == L'/' ? L'\\' : c);
  return path;
}

}  // namespace

std::wstring PathForOpen(std::wstring_view fullPath) {
  if (IsDeviceNamespace(fullPath)) return std::wstring(fullPath);
  bool drive = fullPath.size() >= 3 && IsDriveLetter(fullPath[0]) && fullPath[1] == L':' &&
               IsSeparator(fullPath[2]);
  bool unc = fullPath.size() >= 2 && IsSeparator(fullPath[0]) && IsSeparator(fullPath[1]);
  if (drive && !HasComponentOnlyTheUsualRulesResolve(fullPath.substr(3))) {
    return Extended(kExtendedPrefix, fullPath);
  }
  if (unc && !HasComponentOnlyTheUsualRulesResolve(fullPath.substr(2))) {
    return Extended(kExtendedUncPrefix, fullPath.substr(2));
  }
  return std::wstring(fullPath);
}

}  // namespace trovik::rules
