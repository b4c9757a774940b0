// Drive roots on Windows: the logical drives, in letter order.
#include "platform/drives.h"

#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "platform/root_checks.h"
#include "platform/system_error.h"
#include "platform/win32/drive_calls.h"
#include "platform/win32/windows.h"
#include "rules/drive_rule.h"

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

// Whether a drive qualifies: its type first, so that a drive the type leaves out (no root
// directory; remote without the network switch) gets no further request, then its root's
// attributes. Both may wait on the device (a share whose server went away), so the check runs
// on an I/O thread, with the no-dialog mode set there.
class LetterCheck final : public RootCheck {
 public:
  LetterCheck(const win32::DriveCalls& calls, int letter, bool includeNetwork)
      : calls_(calls),
        root_{static_cast<wchar_t>(L'A' + letter), L':', L'\\', L'\0'},
        includeNetwork_(includeNetwork) {}
  void Run() override {
    type = rules::DriveTypeFromValue(calls_.driveType(root_));
    if (!rules::IsWalked(type, includeNetwork_)) return;
    ScopedFailCriticalErrors noDialog;
    std::uint32_t attributes = 0;
    if (std::uint32_t error = calls_.rootAttributes(root_, &attributes)) {
      return Fail(error, "cannot check ");
    }
    qualifies = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  }
  NativeView Path() const override { return NativeView(root_, 3); }
  bool NothingThere(std::uint32_t code) const override { return rules::NothingToWalk(code); }
  bool MayHang() const { return rules::MayHoldCalls(type); }
  rules::DriveType type = rules::DriveType::Unknown;

 private:
  const win32::DriveCalls& calls_;
  const wchar_t root_[4];
  const bool includeNetwork_;
};

// The drives whose checks qualified, each walked as its root.
class Letters final : public RootNodes {
 public:
  explicit Letters(std::chrono::milliseconds bound) : bound_(bound) {}
  void Detect(const std::vector<std::size_t>& qualified,
              std::deque<DirectoryNode>& roots) override {
    for (std::size_t check : qualified) roots.emplace_back(checks[check]->Path(), HealthOf(check));
  }
  std::unique_ptr<DirectoryNode> DetectLate(std::size_t check) override {
    return std::make_unique<DirectoryNode>(checks[check]->Path(), HealthOf(check));
  }

  std::vector<std::shared_ptr<LetterCheck>> checks;

 private:
  std::shared_ptr<DriveHealth> HealthOf(std::size_t check) const {
    const LetterCheck& letter = *checks[check];
    return std::make_shared<DriveHealth>(rules::BoundOf(letter.type, bound_), letter.MayHang(),
                                         MostListingsInFlightPerDrive());
  }

  const std::chrono::milliseconds bound_;
};

}  // namespace

namespace win32 {

const DriveCalls& SystemDriveCalls() {
  static const DriveCalls calls{
      [] { return static_cast<std::uint32_t>(GetLogicalDrives()); },
      [](const wchar_t* root) { return static_cast<unsigned>(GetDriveTypeW(root)); },
      [](const wchar_t* root, std::uint32_t* attributes) -> std::uint32_t {
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (!GetFileAttributesExW(root, GetFileExInfoStandard, &data)) return GetLastError();
        *attributes = data.dwFileAttributes;
        return 0;
      }};
  return calls;
}

DriveRoots QualifyingDriveRoots(const DriveCalls& calls, bool includeNetwork,
                                std::chrono::milliseconds bound, std::chrono::milliseconds atOnce) {
  DWORD drives = calls.logicalDrives();
  if (drives == 0) throw SystemError(GetLastError(), "cannot read the set of drives");
  auto letters = std::make_shared<Letters>(bound);
  for (int letter = 0; letter < 26; ++letter) {
    if ((drives & (DWORD{1} << letter)) == 0) continue;
    letters->checks.push_back(std::make_shared<LetterCheck>(calls, letter, includeNetwork));
  }
  std::vector<std::shared_ptr<RootCheck>> checks(letters->checks.begin(), letters->checks.end());
  return CheckRoots(IoQueue::Tool(), letters, checks, bound, atOnce);
}

}  // namespace win32

DriveRoots QualifyingDriveRoots(bool includeNetwork, std::chrono::milliseconds bound,
                                std::chrono::milliseconds atOnce) {
  return win32::QualifyingDriveRoots(win32::SystemDriveCalls(), includeNetwork, bound, atOnce);
}

}  // namespace trovik::platform
