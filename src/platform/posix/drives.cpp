// Drives on POSIX: every mount point of the mount table, in byte order of the path.
#include "platform/drives.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <memory>

#include "platform/io_queue.h"
#include "platform/posix/posix.h"
#include "platform/system_error.h"
#include "rules/mount_table.h"

namespace trovik::platform {

using rules::ClassifyFileSystem;
using rules::DriveType;
using rules::MountEntry;
using rules::MountTable;
using rules::ParseMountInfo;
using rules::RepeatedTrees;
using rules::VisibleMounts;

namespace {

constexpr const char* kMountTable = "/proc/self/mountinfo";

std::string ReadMountTable() {
  ScopedFd fd(open(kMountTable, O_RDONLY | O_CLOEXEC));
  if (!fd.Valid())
    throw SystemError(LastSystemErrorCode(), std::string("cannot open ") + kMountTable);
  std::string text;
  char buffer[16384];
  for (;;) {
    ssize_t got = read(fd.Get(), buffer, sizeof(buffer));
    if (got > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      throw SystemError(LastSystemErrorCode(), std::string("cannot read ") + kMountTable);
    }
  }
  return text;
}

bool ReadFlag(const std::string& path) {
  std::ifstream file(path);
  int value = 0;
  return file >> value && value == 1;
}

// The drive type of a mount: its file system's, refined to Removable where the block device
// says so in sysfs.
DriveType DriveTypeOf(const MountEntry& entry) {
  DriveType type = ClassifyFileSystem(entry.fileSystem);
  if (type != DriveType::Fixed || entry.major == 0) return type;
  // A partition's own folder has no removable flag; its disk's folder, one level up, has.
  std::string device =
      "/sys/dev/block/" + std::to_string(entry.major) + ":" + std::to_string(entry.minor);
  if (ReadFlag(device + "/removable") || ReadFlag(device + "/../removable")) {
    return DriveType::Removable;
  }
  return type;
}

// Whether a call on the mount may be held for good: a network file system whose server went
// away, a FUSE daemon that stopped answering (of any kind: an unknown one counts as fixed, but
// its daemon can hang as well), a removable or optical drive that stalls. Block devices of a
// fixed disk, RAM disks and the kernel's own file systems answer or fail.
bool MayHang(const MountEntry& entry) {
  return rules::MayHoldCalls(DriveTypeOf(entry)) || entry.fileSystem == "fuse" ||
         entry.fileSystem == "fuseblk" || entry.fileSystem.starts_with("fuse.");
}

// Whether a mount's root is a directory: the first request that reaches its file system, so it
// runs on an I/O thread, where a server that does not answer holds nothing but the check.
class RootCheck final : public IoCall {
 public:
  explicit RootCheck(const MountEntry& entry) : entry_(entry), path_(entry.mountPoint) {}
  void Run() override {
    struct stat status {};
    if (stat(path_.c_str(), &status) != 0) {
      error = errno;
      return;
    }
    directory = S_ISDIR(status.st_mode);
  }
  const MountEntry& Entry() const { return entry_; }
  bool directory = false;
  int error = 0;  // of the stat, if it failed

 private:
  const MountEntry& entry_;  // read by the caller only
  const std::string path_;
};

}  // namespace

DriveRoots QualifyingDriveRoots(bool includeNetwork, std::chrono::milliseconds bound) {
  std::vector<MountEntry> entries = ParseMountInfo(ReadMountTable());
  if (entries.empty()) throw SystemError(ENOENT, std::string("no mounts listed in ") + kMountTable);
  // Only a mount that its path really reaches is a drive or a boundary: one hidden under a
  // later mount shows nothing of its own, and its path leads into the mount that covers it.
  std::vector<MountEntry> reached = VisibleMounts(entries);
  // The last mount at a path is the one visible there; the map also gives byte order.
  std::map<std::string, const MountEntry*> visible;
  std::vector<std::string> mountPoints;
  for (const MountEntry& entry : reached) {
    visible[entry.mountPoint] = &entry;
    mountPoints.push_back(entry.mountPoint);
  }
  // Every root carries the table: its walk leaves each other mount point out.
  auto table = std::make_shared<const MountTable>(mountPoints);

  std::vector<std::shared_ptr<RootCheck>> checks;
  for (const auto& [path, entry] : visible) {
    // The type comes from the table, before any I/O, so a network mount left out or an
    // automount point is never touched and a hung server cannot stall the start.
    if (!rules::IsWalked(DriveTypeOf(*entry), includeNetwork)) continue;
    checks.push_back(std::make_shared<RootCheck>(*entry));
    StartCall(checks.back());
  }
  DriveRoots result;
  std::vector<const MountEntry*> walked;
  for (const std::shared_ptr<RootCheck>& check : checks) {
    // A drive with no medium in it is not there to walk; any other error (a share whose server
    // went away: ENOTCONN, EIO) is the failure of a drive that is there.
    if (AwaitCall(check, bound, nullptr) == IoOutcome::TimedOut ||
        (check->error != 0 && check->error != ENOMEDIUM)) {
      result.failed.push_back(check->Entry().mountPoint);
    } else if (check->directory) {
      walked.push_back(&check->Entry());
    }
  }
  // No tree is walked twice: a bind mount of a folder that another walked mount shows is left
  // to that mount's walk.
  std::vector<bool> repeated = RepeatedTrees(walked, mountPoints);
  for (std::size_t i = 0; i < walked.size(); ++i) {
    if (repeated[i]) continue;
    auto health = std::make_shared<DriveHealth>(bound, MayHang(*walked[i]),
                                                MostListingsInFlightPerDrive());
    result.roots.emplace_back(walked[i]->mountPoint, table, std::move(health));
  }
  return result;
}

}  // namespace trovik::platform
