// Drive roots on Windows: the logical drives, in letter order.
#include "platform/drives.h"

#include "platform/system_error.h"
#include "platform/win32/windows.h"

namespace trovik::platform {

namespace {

// SEM_FAILCRITICALERRORS for the calling thread while it lives, so a drive without a medium
// fails its query instead of asking the user to insert one; the previous mode comes back after.
class ScopedFailCriticalErrors {
 public:
  ScopedFailCriticalErrors()
      : restore_(SetThreadErrorMode(GetThreadErrorMode() | SEM_FAILCRITICALERRORS, &previous_) !=
                 0) {}
  ScopedFailCriticalErrors(const ScopedFailCriticalErrors&) = delete;
  ScopedFailCriticalErrors& operator=(const ScopedFailCriticalErrors&) = delete;
  ~ScopedFailCriticalErrors() {
    if (restore_) SetThreadErrorMode(previous_, nullptr);
  }

 private:
  DWORD previous_ = 0;
  bool restore_;
};

bool RootIsDirectory(const wchar_t* root) {
  ScopedFailCriticalErrors noDialog;
  WIN32_FILE_ATTRIBUTE_DATA data;
  return GetFileAttributesExW(root, GetFileExInfoStandard, &data) &&
         (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

std::deque<DirectoryNode> QualifyingDriveRoots(bool includeNetwork) {
  DWORD drives = GetLogicalDrives();
  if (drives == 0) throw SystemError(GetLastError(), "cannot read the set of drives");
  std::deque<DirectoryNode> roots;
  for (int letter = 0; letter < 26; ++letter) {
    if ((drives & (DWORD{1} << letter)) == 0) continue;
    const wchar_t root[] = {static_cast<wchar_t>(L'A' + letter), L':', L'\\', L'\0'};
    // Attributes first, for every drive: a remote drive is queried even when left out.
    if (!RootIsDirectory(root)) continue;
    UINT type = GetDriveTypeW(root);
    if (type == DRIVE_NO_ROOT_DIR) continue;
    if (type == DRIVE_REMOTE && !includeNetwork) continue;
    roots.emplace_back(NativeView(root, 3));
  }
  return roots;
}

}  // namespace trovik::platform
