#include "rules/mount_table.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace trovik::rules {

namespace {

// Splits off the next space-separated field; false at the end of the line.
bool NextField(std::string_view& line, std::string_view& field) {
  std::size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) return false;
  std::size_t end = line.find(' ', start);
  if (end == std::string_view::npos) end = line.size();
  field = line.substr(start, end - start);
  line.remove_prefix(end);
  return true;
}

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

// The kernel writes space, tab, newline and backslash in paths as \ and three octal digits.
std::string DecodeEscapes(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && IsOctal(text[i + 1]) && IsOctal(text[i + 2]) &&
        IsOctal(text[i + 3])) {
      int value = (text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0');
      decoded.push_back(static_cast<char>(value));
      i += 3;
    } else {
      decoded.push_back(text[i]);
    }
  }
  return decoded;
}

bool ParseDevice(std::string_view field, unsigned& major, unsigned& minor) {
  std::string text(field);
  return std::sscanf(text.c_str(), "%u:%u", &major, &minor) == 2;
}

bool ParseNumber(std::string_view field, unsigned& value) {
  if (field.empty() || field.size() > 9) return false;
  value = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

bool ParseLine(std::string_view line, MountEntry& entry) {
  std::string_view field;
  std::array<std::string_view, 5> fixed;  // id, parent, major:minor, root, mount point
  for (std::string_view& value : fixed) {
    if (!NextField(line, value)) return false;
  }
  if (!ParseNumber(fixed[0], entry.id) || !ParseNumber(fixed[1], entry.parentId)) return false;
  if (!ParseDevice(fixed[2], entry.major, entry.minor)) return false;
  entry.root = DecodeEscapes(fixed[3]);
  entry.mountPoint = DecodeEscapes(fixed[4]);
  // Mount options, then optional fields up to the lone "-", then the file system type.
  do {
    if (!NextField(line, field)) return false;
  } while (field != "-");
  if (!NextField(line, field)) return false;
  entry.fileSystem = std::string(field);
  return !entry.mountPoint.empty() && entry.mountPoint[0] == '/';
}

// The tables keep their rows.
// clang-format off
constexpr std::string_view kPseudo[] = {
    "proc",       "sysfs",       "devtmpfs",   "devpts",      "cgroup",     "cgroup2",
    "securityfs", "debugfs",     "tracefs",    "pstore",      "bpf",        "configfs",
    "fusectl",    "mqueue",      "hugetlbfs",  "autofs",      "binfmt_misc", "efivarfs",
    "nsfs",       "rpc_pipefs",  "selinuxfs",  "devfs",       "usbfs",      "nfsd", "fuse.portal"};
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

// Whether path is below, or at, ancestor ("/" is above every other path).
bool IsAtOrBelow(std::string_view path, std::string_view ancestor) {
  if (path.substr(0, ancestor.size()) != ancestor) return false;
  return path.size() == ancestor.size() || ancestor.back() == '/' || path[ancestor.size()] == '/';
}

// Stacked: mounted on mount, at the same path.
bool StacksOn(const MountEntry& cover, const MountEntry& mount) {
  return cover.parentId == mount.id && cover.mountPoint == mount.mountPoint;
}

// Covers mount from the same parent: at a path above it, or at its own path and later.
bool CoversFromBeside(const MountEntry& cover, std::size_t coverIndex, const MountEntry& mount,
                      std::size_t mountIndex) {
  if (cover.parentId != mount.parentId || coverIndex == mountIndex) return false;
  if (cover.mountPoint == mount.mountPoint) return coverIndex > mountIndex;
  return IsAtOrBelow(mount.mountPoint, cover.mountPoint);
}

}  // namespace

std::vector<MountEntry> ParseMountInfo(std::string_view text) {
  std::vector<MountEntry> entries;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    MountEntry entry;
    if (ParseLine(line, entry)) entries.push_back(std::move(entry));
  }
  return entries;
}

DriveType ClassifyFileSystem(std::string_view fileSystem) {
  if (Contains(kPseudo, fileSystem)) return DriveType::NoRootDir;
  if (Contains(kRemote, fileSystem)) return DriveType::Remote;
  if (fileSystem == "tmpfs" || fileSystem == "ramfs") return DriveType::RamDisk;
  if (fileSystem == "iso9660" || fileSystem == "udf") return DriveType::CdRom;
  return DriveType::Fixed;
}

std::vector<MountEntry> VisibleMounts(const std::vector<MountEntry>& entries) {
  std::size_t count = entries.size();
  std::vector<bool> stacked(count, false);  // a mount sits on it at its own path
  std::vector<bool> blocked(count, false);  // no path leads into it, not even its stacked one's
  std::vector<std::size_t> parent(count, count);
  for (std::size_t m = 0; m < count; ++m) {
    for (std::size_t c = 0; c < count; ++c) {
      if (entries[c].id == entries[m].parentId) parent[m] = c;
      if (StacksOn(entries[c], entries[m])) stacked[m] = true;
      if (CoversFromBeside(entries[c], c, entries[m], m)) blocked[m] = true;
    }
  }
  // A mount on a blocked mount is blocked; so is one on a stacked-over mount, except the one
  // stacked on it. Repeat until nothing changes, so the table's order does not matter.
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t m = 0; m < count; ++m) {
      std::size_t p = parent[m];
      if (blocked[m] || p == count) continue;
      if (blocked[p] || (stacked[p] && !StacksOn(entries[m], entries[p]))) {
        blocked[m] = changed = true;
      }
    }
  }
  std::vector<MountEntry> visible;
  for (std::size_t m = 0; m < count; ++m) {
    if (!blocked[m] && !stacked[m]) visible.push_back(entries[m]);
  }
  return visible;
}

namespace {

// Where cover's walk shows the folder root of its file system, or "" when cover does not show it.
std::string PathWithin(const MountEntry& cover, const std::string& root) {
  if (!IsAtOrBelow(root, cover.root)) return {};
  std::string rest = cover.root == "/" ? root : root.substr(cover.root.size());
  if (rest == "/") rest.clear();
  if (cover.mountPoint == "/") return rest.empty() ? "/" : rest;
  return cover.mountPoint + rest;
}

bool IsDeleted(const std::string& root) {
  constexpr std::string_view kDeleted = "//deleted";
  return root.size() >= kDeleted.size() &&
         root.compare(root.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0;
}

// Whether the walk of the mount at top reaches path: no other mount point on the way.
bool Reaches(const std::string& top, const std::string& path,
             const std::vector<std::string>& boundaries) {
  for (const std::string& boundary : boundaries) {
    if (boundary != top && IsAtOrBelow(boundary, top) && IsAtOrBelow(path, boundary)) return false;
  }
  return true;
}

}  // namespace

std::vector<bool> RepeatedTrees(const std::vector<const MountEntry*>& walked,
                                const std::vector<std::string>& boundaries) {
  // The widest view of a file system first (shortest root), then the list's order.
  std::vector<std::size_t> order(walked.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return walked[a]->root.size() < walked[b]->root.size();
  });
  std::vector<bool> repeated(walked.size(), false);
  std::vector<const MountEntry*> kept;
  for (std::size_t index : order) {
    const MountEntry& mount = *walked[index];
    for (const MountEntry* cover : kept) {
      if (IsDeleted(mount.root) || IsDeleted(cover->root) || cover->major != mount.major ||
          cover->minor != mount.minor) {
        continue;
      }
      std::string path = PathWithin(*cover, mount.root);
      if (!path.empty() && Reaches(cover->mountPoint, path, boundaries)) {
        repeated[index] = true;
        break;
      }
    }
    if (!repeated[index]) kept.push_back(&mount);
  }
  return repeated;
}

MountTable::MountTable(const std::vector<std::string>& mountPoints) {
  for (const std::string& point : mountPoints) {
    // "/a/b/c" lies below "/a/b", "/a" and "/".
    for (std::size_t end = point.size(); end > 1;) {
      end = point.rfind('/', end - 1);
      if (end == std::string::npos) break;
      above_.insert(point.substr(0, end == 0 ? 1 : end));
    }
    points_.insert(point);
  }
}

bool MountTable::IsMountPoint(std::string_view path) const {
  return !points_.empty() && points_.count(std::string(path)) != 0;
}

bool MountTable::HasMountBelow(std::string_view path) const {
  return !above_.empty() && above_.count(std::string(path)) != 0;
}

}  // namespace trovik::rules
