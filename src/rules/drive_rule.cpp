/*
 * Decides how each kind of drive is treated, from constant tables and without asking the system.
 * DriveTypeFromValue and ClassifyFileSystem turn a system's number or a file system's name into a
 * DriveType, and PolicyOf uses that value as the row index into kPolicies. The rows must therefore
 * stay in the enum's order; the static_assert checks only their number.
 */
#include "rules/drive_rule.h"

#include <algorithm>
#include <iterator>

namespace trovik::rules {

namespace {

// The table keeps its columns.
// clang-format off
constexpr DrivePolicy kPolicies[] = {
    //                walked  with -n  may hold  bound
    /* Unknown   */  {true,   true,    false,    kTheRunsBound},
    /* NoRootDir */  {false,  false,   false,    kTheRunsBound},
    /* Removable */  {true,   true,    true,     kTheRunsBound},
    /* Fixed     */  {true,   true,    false,    kTheRunsBound},
    /* Remote    */  {false,  true,    true,     kTheRunsBound},
    /* CdRom     */  {true,   true,    true,     kTheRunsBound},
    /* RamDisk   */  {true,   true,    false,    kTheRunsBound},
    /* Fuse      */  {true,   true,    true,     kTheRunsBound},
};
// clang-format on
static_assert(std::size(kPolicies) == static_cast<std::size_t>(DriveType::Fuse) + 1);

// The tables keep their rows.
// clang-format off
constexpr std::string_view kPseudo[] = {
    "proc",       "sysfs",       "devtmpfs",   "devpts",      "cgroup",     "cgroup2",
    "securityfs", "debugfs",     "tracefs",    "pstore",      "bpf",        "configfs",
    "fusectl",    "mqueue",      "hugetlbfs",  "autofs",      "binfmt_misc", "efivarfs",
    "nsfs",       "rpc_pipefs",  "selinuxfs",  "devfs",       "usbfs",      "nfsd", "fuse.portal"};
// Names are compared whole, so each remote FUSE kind needs its own entry: "fuse.sshfs" is Remote,
// while an unlisted "fuse.x" becomes Fuse and is walked even without the network switch.
constexpr std::string_view kRemote[] = {
    "nfs",  "nfs4",      "cifs",       "smb3",         "smbfs",     "ncpfs",   "afs",
    "ceph", "glusterfs", "9p",         "davfs",        "sshfs",     "lustre",  "gpfs",
    "beegfs", "orangefs", "coda",      "fuse.sshfs",   "fuse.rclone", "fuse.davfs", "fuse.davfs2",
    "fuse.s3fs", "fuse.gcsfuse", "fuse.curlftpfs", "fuse.smbnetfs", "fuse.glusterfs",
    "fuse.cephfs", "fuse.ceph-fuse", "fuse.juicefs", "fuse.goofys", "fuse.blobfuse",
    "fuse.blobfuse2", "fuse.gvfsd-fuse"};
// clang-format on

template <std::size_t N>
bool Contains(const std::string_view (&list)[N], std::string_view value) {
  return std::find(std::begin(list), std::end(list), value) != std::end(list);
}

}  // namespace

const DrivePolicy& PolicyOf(DriveType type) {
  auto index = static_cast<std::size_t>(type);
  // A negative value wraps to a huge index, so it too falls back to row 0, Unknown.
  return kPolicies[index < std::size(kPolicies) ? index : 0];
}

DriveType DriveTypeFromValue(unsigned value) {
  // Stops at RamDisk (6) because Fuse is no system number: 7 gives Unknown.
  return value <= static_cast<unsigned>(DriveType::RamDisk) ? static_cast<DriveType>(value)
                                                            : DriveType::Unknown;
}

DriveType ClassifyFileSystem(std::string_view fileSystem) {
  // Both lists come before the "fuse." prefix test, which would otherwise claim "fuse.portal" and
  // "fuse.sshfs" as Fuse.
  if (Contains(kPseudo, fileSystem)) return DriveType::NoRootDir;
  if (Contains(kRemote, fileSystem)) return DriveType::Remote;
  if (fileSystem == "tmpfs" || fileSystem == "ramfs") return DriveType::RamDisk;
  if (fileSystem == "iso9660" || fileSystem == "udf") return DriveType::CdRom;
  if (fileSystem == "fuse" || fileSystem == "fuseblk" || fileSystem.starts_with("fuse.")) {
    return DriveType::Fuse;
  }
  // Unrecognised names, even an empty one, end here and are walked.
  return DriveType::Fixed;
}

// Zero is not among the codes, so success gives false.
bool NothingToWalk(unsigned windowsError) {
  constexpr unsigned kFileNotFound = 2, kPathNotFound = 3, kNotReady = 21, kNoMediaInDrive = 1112;
  return windowsError == kNotReady || windowsError == kNoMediaInDrive ||
         windowsError == kPathNotFound || windowsError == kFileNotFound;
}

}  // namespace trovik::rules
