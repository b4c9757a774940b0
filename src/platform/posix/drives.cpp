// Drives on POSIX: every mount point of the mount table, in byte order of the path.
#include "platform/drives.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <utility>

#include "platform/posix/posix.h"
#include "platform/root_checks.h"
#include "platform/system_error.h"
#include "rules/mount_table.h"

namespace trovik::platform {

using rules::DriveType;
using rules::MountEntry;
using rules::MountTable;
using rules::ParseMountInfo;
using rules::RepeatedTrees;
using rules::VisibleMounts;

namespace {

constexpr const char* kMountTable = "/proc/self/mountinfo";

std::string ReadMountTable() {
  ScopedFd fd(ProcFolder().Open("self/mountinfo", O_RDONLY));
  if (!fd.Valid())
    throw SystemError(LastSystemErrorCode(), std::string("cannot open ") + kMountTable);
  std::string text;
  if (!ReadToEnd(fd.Get(), text))
    throw SystemError(LastSystemErrorCode(), std::string("cannot read ") + kMountTable);
  return text;
}

// Whether a flag file of sysfs (path below /sys) holds 1, as a number.
bool ReadFlag(const std::string& path) {
  std::string text;
  if (!ReadSystemFile(SysFolder(), path.c_str(), text)) return false;
  std::istringstream stream(text);
  int value = 0;
  return stream >> value && value == 1;
}

// The drive type of a mount: its file system's, refined to Removable where the block device
// says so in sysfs.
DriveType DriveTypeOf(const MountEntry& entry) {
  DriveType type = rules::ClassifyFileSystem(entry.fileSystem);
  if (type != DriveType::Fixed || entry.major == 0) return type;
  // A partition's own folder has no removable flag; its disk's folder, one level up, has.
  std::string device =
      "dev/block/" + std::to_string(entry.major) + ":" + std::to_string(entry.minor);
  if (ReadFlag(device + "/removable") || ReadFlag(device + "/../removable")) {
    return DriveType::Removable;
  }
  return type;
}

using VisibleMap = std::map<std::string, const MountEntry*>;

// The visible mount a path lies on: the one whose mount point is the longest that leads to it.
const MountEntry* MountOf(const VisibleMap& visible, std::string path) {
  for (;;) {
    auto found = visible.find(path);
    if (found != visible.end()) return found->second;
    if (path.size() <= 1) return nullptr;
    std::size_t cut = path.rfind('/');
    path.resize(cut == 0 ? 1 : cut);
  }
}

// The paths a mount's files come from on other mounts: an overlay's layers, and a loop device's
// backing file.
std::vector<std::string> RestsOn(const MountEntry& entry) {
  std::vector<std::string> paths;
  if (entry.fileSystem == "overlay") {
    std::string_view options = entry.superOptions;
    while (!options.empty()) {
      std::size_t end = std::min(options.find(','), options.size());
      std::string_view option = options.substr(0, end);
      options.remove_prefix(std::min(end + 1, options.size()));
      std::size_t equals = option.find('=');
      if (equals == std::string_view::npos) continue;
      std::string_view key = option.substr(0, equals);
      if (key != "lowerdir" && key != "upperdir" && key != "workdir" && key != "lowerdir+" &&
          key != "datadir+") {
        continue;
      }
      for (std::string_view layers = option.substr(equals + 1); !layers.empty();) {
        std::size_t colon = std::min(layers.find(':'), layers.size());
        if (colon > 0 && layers[0] == '/') paths.emplace_back(layers.substr(0, colon));
        layers.remove_prefix(std::min(colon + 1, layers.size()));
      }
    }
  }
  constexpr unsigned kLoopMajor = 7;
  if (entry.major == kLoopMajor) {
    std::string text;
    std::string file = "dev/block/7:" + std::to_string(entry.minor) + "/loop/backing_file";
    if (ReadSystemFile(SysFolder(), file.c_str(), text)) {
      std::string path = text.substr(0, text.find('\n'));
      if (!path.empty() && path[0] == '/') paths.push_back(path);
    }
  }
  return paths;
}

// Whether a call on the mount may be held for good: by its own kind (rules/drive_rule.h), or
// because it rests on a mount that may hold one (an overlay whose layer is a FUSE drive, ext4 on
// a loop device whose image lies on a share). Plain fixed disks answer or fail.
bool MayHang(const MountEntry& entry, DriveType type, const VisibleMap& visible, int depth = 0) {
  if (rules::MayHoldCalls(type)) return true;
  if (depth >= 8) return false;  // a chain that long loops, or is made to
  for (const std::string& path : RestsOn(entry)) {
    const MountEntry* below = MountOf(visible, path);
    if (below != nullptr && below != &entry &&
        MayHang(*below, DriveTypeOf(*below), visible, depth + 1)) {
      return true;
    }
  }
  return false;
}

// Whether a mount's root is a directory: the first request that reaches its file system, so it
// runs on an I/O thread, where a server that does not answer holds nothing but the check.
class MountCheck final : public RootCheck {
 public:
  explicit MountCheck(const MountEntry& entry) : path_(entry.mountPoint) {}
  void Run() override {
    struct stat status {};
    if (stat(path_.c_str(), &status) != 0) return Fail(LastSystemErrorCode(), "cannot check ");
    qualifies = S_ISDIR(status.st_mode);
  }
  NativeView Path() const override { return path_; }
  // A drive with no medium in it is not there to walk; any other error (a share whose server
  // went away: ENOTCONN, EIO) is the failure of a drive that is there.
  bool NothingThere(std::uint32_t code) const override { return code == ENOMEDIUM; }

 private:
  const std::string path_;
};

// What the roots of one choice share: the machine's visible mounts, the checked and the walked
// ones; a mount is walked unless a mount walked already shows its tree.
class Machine final : public RootNodes {
 public:
  void Detect(const std::vector<std::size_t>& qualified,
              std::deque<DirectoryNode>& roots) override {
    std::vector<const MountEntry*> walked;
    for (std::size_t check : qualified) walked.push_back(checked[check]);
    // No tree is walked twice: a bind mount of a folder that another walked mount shows is left
    // to that mount's walk.
    std::vector<bool> repeated = RepeatedTrees(walked, mountPoints);
    std::lock_guard<std::mutex> hold(lock_);
    for (std::size_t i = 0; i < walked.size(); ++i) {
      if (repeated[i]) continue;
      roots.emplace_back(walked[i]->mountPoint, table, HealthOf(*walked[i]));
      walked_.push_back(walked[i]);
    }
  }
  std::unique_ptr<DirectoryNode> DetectLate(std::size_t check) override {
    const MountEntry& entry = *checked[check];
    {
      std::lock_guard<std::mutex> hold(lock_);
      std::vector<const MountEntry*> walked = walked_;
      walked.push_back(&entry);
      if (RepeatedTrees(walked, mountPoints).back()) return nullptr;
      walked_.push_back(&entry);
    }
    return std::make_unique<DirectoryNode>(entry.mountPoint, table, HealthOf(entry));
  }

  std::vector<MountEntry> reached;
  std::vector<std::string> mountPoints;
  VisibleMap visible;
  std::shared_ptr<const MountTable> table;
  std::chrono::milliseconds bound{};
  std::vector<const MountEntry*> checked;  // in the order of their checks

 private:
  std::shared_ptr<DriveHealth> HealthOf(const MountEntry& entry) const {
    DriveType type = DriveTypeOf(entry);
    return std::make_shared<DriveHealth>(rules::BoundOf(type, bound), MayHang(entry, type, visible),
                                         MostListingsInFlightPerDrive());
  }

  std::mutex lock_;
  std::vector<const MountEntry*> walked_;  // guarded by lock_
};

}  // namespace

DriveRoots QualifyingDriveRoots(bool includeNetwork, std::chrono::milliseconds bound,
                                std::chrono::milliseconds atOnce) {
  std::vector<MountEntry> entries = ParseMountInfo(ReadMountTable());
  if (entries.empty()) throw SystemError(ENOENT, std::string("no mounts listed in ") + kMountTable);
  auto machine = std::make_shared<Machine>();
  machine->bound = bound;
  // Only a mount that its path really reaches is a drive or a boundary: one hidden under a
  // later mount shows nothing of its own, and its path leads into the mount that covers it.
  machine->reached = VisibleMounts(entries);
  // The last mount at a path is the one visible there; the map also gives byte order.
  VisibleMap& visible = machine->visible;
  for (const MountEntry& entry : machine->reached) {
    visible[entry.mountPoint] = &entry;
    machine->mountPoints.push_back(entry.mountPoint);
  }
  // Every root carries the table: its walk leaves each other mount point out.
  machine->table = std::make_shared<const MountTable>(machine->mountPoints);

  std::vector<std::shared_ptr<RootCheck>> checks;
  for (const auto& [path, entry] : visible) {
    // The type comes from the table, before any I/O, so a network mount left out or an
    // automount point is never touched and a hung server cannot stall the start.
    if (!rules::IsWalked(DriveTypeOf(*entry), includeNetwork)) continue;
    checks.push_back(std::make_shared<MountCheck>(*entry));
    machine->checked.push_back(entry);
  }
  return CheckRoots(IoQueue::Tool(), machine, checks, bound, atOnce);
}

}  // namespace trovik::platform
