// The POSIX stand-in for drive letters: the mount table, each mount point a drive. Pure rules
// on the table's text, with no I/O, so that they are fuzzed on their own;
// platform/posix/drives.cpp reads the table and sysfs.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "rules/drive_rule.h"

namespace trovik::rules {

struct MountEntry {
  unsigned id = 0;  // the mount's id, and that of the mount it sits on
  unsigned parentId = 0;
  std::string root;          // the folder of its file system that the mount shows, decoded
  std::string mountPoint;    // octal escapes (\040 and the like) decoded
  std::string fileSystem;    // e.g. ext4, nfs4, fuse.sshfs
  std::string superOptions;  // the file system's own, decoded (an overlay's layers are there)
  unsigned major = 0;
  unsigned minor = 0;
};

// Parses the text of /proc/self/mountinfo; lines that do not parse are skipped.
std::vector<MountEntry> ParseMountInfo(std::string_view text);

// The entries that a path really reaches, in table order. A mount is hidden when another mount
// covers it: one stacked on it at the same path, or one on the same parent at a path above
// or at its own (a tmpfs on /a hides a proc mounted earlier on /a/b), or when the mount it
// sits on is hidden. A hidden mount's files are reached, if at all, through the mount that
// covers it, so it is neither a root nor a boundary. Entries as ParseMountInfo gives them (mount
// points not empty). Time grows with the table times the depth of its paths, never with the
// square of the table: a host of containers has thousands of mounts.
std::vector<MountEntry> VisibleMounts(const std::vector<MountEntry>& entries);

// Of the mounts to be walked (each visible), which to leave out because another of them already
// shows the whole tree at a path its walk reaches: a bind mount of a folder of another walked
// mount, or a second mount of the same tree (the first in the list is kept). A bind whose
// source is hidden under another mount, or deleted, is kept. boundaries: every visible mount
// point (no walk enters one). Result: one flag per entry of walked. Roots and boundaries as
// ParseMountInfo gives them (not empty); time as for VisibleMounts, plus a sort of walked.
std::vector<bool> RepeatedTrees(const std::vector<const MountEntry*>& walked,
                                const std::vector<std::string>& boundaries);

// The visible mount points of a machine, so that the walk of one root never enters another
// mount. Made once, with the roots that carry it; read-only after, by many threads at once.
class MountTable {
 public:
  explicit MountTable(const std::vector<std::string>& mountPoints);

  bool IsMountPoint(std::string_view path) const;
  // Whether a mount point lies strictly below path (path "/" and mount "/home", say).
  bool HasMountBelow(std::string_view path) const;

 private:
  std::unordered_set<std::string> points_;
  std::unordered_set<std::string> above_;  // every proper ancestor of a point
};

}  // namespace trovik::rules
