// Drive roots on Windows: the logical drives, in letter order.
#include "platform/drives.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "platform/drive_call.h"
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
  NativeView Root() const { return NativeView(root_, 3); }
  bool MayHang() const { return rules::MayHoldCalls(type); }
  rules::DriveType type = rules::DriveType::Unknown;

 private:
  const win32::DriveCalls& calls_;
  const wchar_t root_[4];
  const bool includeNetwork_;
};

// How a check that answered, or passed its bound, ends.
RootOutcome Outcome(const std::shared_ptr<LetterCheck>& check, std::chrono::milliseconds bound) {
  return AwaitRootCheck(IoQueue::Tool(), check, bound,
                        [](std::uint32_t code) { return rules::NothingToWalk(code); });
}

std::shared_ptr<DriveHealth> HealthOf(const LetterCheck& check, std::chrono::milliseconds bound) {
  return std::make_shared<DriveHealth>(rules::BoundOf(check.type, bound), check.MayHang(),
                                       MostListingsInFlightPerDrive());
}

// A drive whose check answers after the walk has started.
class LateLetter final : public LateDrive {
 public:
  LateLetter(std::shared_ptr<LetterCheck> check, std::chrono::milliseconds bound)
      : check_(std::move(check)), bound_(bound) {}
  DirectoryNode* Await() override {
    RootOutcome outcome = Outcome(check_, bound_);
    failed_ = outcome == RootOutcome::Failed;
    if (outcome != RootOutcome::Walked) return nullptr;
    root_ = std::make_unique<DirectoryNode>(check_->Root(), HealthOf(*check_, bound_));
    return root_.get();
  }
  bool Failed() const override { return failed_; }
  NativeView Path() const override { return check_->Root(); }

 private:
  std::shared_ptr<LetterCheck> check_;
  const std::chrono::milliseconds bound_;
  std::unique_ptr<DirectoryNode> root_;
  bool failed_ = false;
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
  std::vector<std::shared_ptr<LetterCheck>> checks;
  for (int letter = 0; letter < 26; ++letter) {
    if ((drives & (DWORD{1} << letter)) == 0) continue;
    checks.push_back(std::make_shared<LetterCheck>(calls, letter, includeNetwork));
    IoQueue::Tool().Start(checks.back());
  }
  auto start = std::chrono::steady_clock::now() + std::min(atOnce, bound);
  DriveRoots result;
  for (const std::shared_ptr<LetterCheck>& check : checks) {
    if (!CallDoneBy(check, start)) {
      result.late.push_back(std::make_unique<LateLetter>(check, bound));
      continue;
    }
    RootOutcome outcome = Outcome(check, bound);
    if (outcome == RootOutcome::Failed) result.failed.emplace_back(check->Root());
    if (outcome == RootOutcome::Walked)
      result.roots.emplace_back(check->Root(), HealthOf(*check, bound));
  }
  return result;
}

}  // namespace win32

DriveRoots QualifyingDriveRoots(bool includeNetwork, std::chrono::milliseconds bound,
                                std::chrono::milliseconds atOnce) {
  return win32::QualifyingDriveRoots(win32::SystemDriveCalls(), includeNetwork, bound, atOnce);
}

}  // namespace trovik::platform
