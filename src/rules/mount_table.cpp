#include "rules/mount_table.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <unordered_map>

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
  if (NextField(line, field) && NextField(line, field)) entry.superOptions = DecodeEscapes(field);
  return !entry.mountPoint.empty() && entry.mountPoint[0] == '/';
}

// Whether path is below, or at, ancestor ("/" is above every other path).
bool IsAtOrBelow(std::string_view path, std::string_view ancestor) {
  if (path.substr(0, ancestor.size()) != ancestor) return false;
  return path.size() == ancestor.size() || ancestor.back() == '/' || path[ancestor.size()] == '/';
}

// Whether visit is true of a path that path lies strictly below: each of its prefixes that ends
// at or just before a '/', the ones IsAtOrBelow accepts, longest first. A path has as many as it
// has slashes (twice that at most), so a lookup per prefix finds every ancestor in a table
// without comparing the path with every entry.
template <typename Visit>
bool AnyAbove(std::string_view path, Visit visit) {
  for (std::size_t size = path.size() == 0 ? 0 : path.size() - 1; size > 0; --size) {
    if ((path[size - 1] == '/' || path[size] == '/') && visit(path.substr(0, size))) return true;
  }
  return false;
}

template <typename Visit>
bool AnyAtOrAbove(std::string_view path, Visit visit) {
  return visit(path) || AnyAbove(path, visit);
}

// A path under a number: a mount point under its parent's id, or a root under its device.
struct NumberedPath {
  std::uint64_t number;
  std::string_view path;
  bool operator==(const NumberedPath&) const = default;
};

struct NumberedPathHash {
  std::size_t operator()(const NumberedPath& key) const {
    return std::hash<std::string_view>()(key.path) ^ std::hash<std::uint64_t>()(key.number);
  }
};

template <typename Value>
using ByNumberedPath = std::unordered_map<NumberedPath, Value, NumberedPathHash>;

// Stacked: mounted on mount, at the same path.
bool StacksOn(const MountEntry& cover, const MountEntry& mount) {
  return cover.parentId == mount.id && cover.mountPoint == mount.mountPoint;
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

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// For each entry, whether no path leads into it, not even through the one stacked on it: a mount
// on the same parent covers it (at a path above its own, or at its own path and later in the
// table), or a mount it sits on is covered or stacked over (unless it is the stacked one).
std::vector<bool> BlockedMounts(const std::vector<MountEntry>& entries,
                                const ByNumberedPath<std::size_t>& lastAt,
                                const std::vector<bool>& stacked) {
  std::size_t count = entries.size();
  std::unordered_map<unsigned, std::size_t> lastWithId;
  for (std::size_t i = 0; i < count; ++i) lastWithId[entries[i].id] = i;
  std::vector<std::size_t> parent(count, kNone);
  std::vector<bool> own(count, false);  // blocked whatever its parents are
  for (std::size_t m = 0; m < count; ++m) {
    const MountEntry& mount = entries[m];
    auto found = lastWithId.find(mount.parentId);
    if (found != lastWithId.end()) parent[m] = found->second;
    bool above = AnyAbove(mount.mountPoint, [&](std::string_view path) {
      return lastAt.count({mount.parentId, path}) != 0;
    });
    bool later = lastAt.at({mount.parentId, mount.mountPoint}) > m;
    std::size_t p = parent[m];
    bool underStack = p != kNone && stacked[p] && !StacksOn(mount, entries[p]);
    own[m] = above || later || underStack;
  }
  // A mount is blocked when one on its chain of parents is blocked of its own; chains are walked
  // once each, from the first unresolved mount up to a resolved one, the top, or (in a tangled
  // table) a loop, all of whose mounts share one answer.
  enum : unsigned char { kUnseen, kOnChain, kResolved };
  std::vector<unsigned char> state(count, kUnseen);
  std::vector<bool> blocked(count, false);
  std::vector<std::size_t> chain;
  for (std::size_t first = 0; first < count; ++first) {
    chain.clear();
    std::size_t m = first;
    for (; m != kNone && state[m] == kUnseen; m = parent[m]) {
      state[m] = kOnChain;
      chain.push_back(m);
    }
    bool answer = m != kNone && state[m] == kResolved && blocked[m];
    std::size_t end = chain.size();
    if (m != kNone && state[m] == kOnChain) {
      std::size_t loop =
          static_cast<std::size_t>(std::find(chain.begin(), chain.end(), m) - chain.begin());
      for (std::size_t i = loop; i < end; ++i) answer = answer || own[chain[i]];
      for (std::size_t i = loop; i < end; ++i) blocked[chain[i]] = answer;
      end = loop;
    }
    for (std::size_t i = end; i-- > 0;) {
      answer = answer || own[chain[i]];
      blocked[chain[i]] = answer;
    }
    for (std::size_t i : chain) state[i] = kResolved;
  }
  return blocked;
}

}  // namespace

std::vector<MountEntry> VisibleMounts(const std::vector<MountEntry>& entries) {
  std::size_t count = entries.size();
  // The last entry at each mount point of each parent.
  ByNumberedPath<std::size_t> lastAt;
  for (std::size_t i = 0; i < count; ++i) lastAt[{entries[i].parentId, entries[i].mountPoint}] = i;
  std::vector<bool> stacked(count, false);  // a mount sits on it at its own path
  for (std::size_t m = 0; m < count; ++m) {
    stacked[m] = lastAt.count({entries[m].id, entries[m].mountPoint}) != 0;
  }
  std::vector<bool> blocked = BlockedMounts(entries, lastAt, stacked);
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
bool Reaches(std::string_view top, std::string_view path,
             const std::unordered_set<std::string_view>& boundaries) {
  return !AnyAtOrAbove(path, [&](std::string_view boundary) {
    return boundary != top && boundaries.count(boundary) != 0 && IsAtOrBelow(boundary, top);
  });
}

std::uint64_t DeviceNumber(const MountEntry& mount) {
  return (static_cast<std::uint64_t>(mount.major) << 32) | mount.minor;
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
  std::unordered_set<std::string_view> points(boundaries.begin(), boundaries.end());
  // The kept mounts by device and root. A later mount with a kept one's device and root is a
  // repeat of it, so each key holds one mount. A deleted root is never a cover, nor covered.
  ByNumberedPath<const MountEntry*> kept;
  std::vector<bool> repeated(walked.size(), false);
  for (std::size_t index : order) {
    const MountEntry& mount = *walked[index];
    if (IsDeleted(mount.root)) continue;
    std::uint64_t device = DeviceNumber(mount);
    repeated[index] = AnyAtOrAbove(mount.root, [&](std::string_view root) {
      auto cover = kept.find({device, root});
      if (cover == kept.end()) return false;
      std::string path = PathWithin(*cover->second, mount.root);
      return !path.empty() && Reaches(cover->second->mountPoint, path, points);
    });
    if (!repeated[index]) kept.emplace(NumberedPath{device, mount.root}, &mount);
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
