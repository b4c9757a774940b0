// The mount table's visibility and repeated-tree rules as first written: every mount compared
// with every other, quadratic in the table (cubic in the worst case of RepeatedTrees). Kept for
// the tests only, as the reference that the indexed rules of rules/mount_table.h must agree with
// on any table: the unit tests and the fuzz target compare the two.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "rules/mount_table.h"

namespace trovik::rules::reference {

inline bool IsAtOrBelow(std::string_view path, std::string_view ancestor) {
  if (path.substr(0, ancestor.size()) != ancestor) return false;
  return path.size() == ancestor.size() || ancestor.back() == '/' || path[ancestor.size()] == '/';
}

inline bool StacksOn(const MountEntry& cover, const MountEntry& mount) {
  return cover.parentId == mount.id && cover.mountPoint == mount.mountPoint;
}

inline bool CoversFromBeside(const MountEntry& cover, std::size_t coverIndex,
                             const MountEntry& mount, std::size_t mountIndex) {
  if (cover.parentId != mount.parentId || coverIndex == mountIndex) return false;
  if (cover.mountPoint == mount.mountPoint) return coverIndex > mountIndex;
  return IsAtOrBelow(mount.mountPoint, cover.mountPoint);
}

inline std::vector<MountEntry> VisibleMounts(const std::vector<MountEntry>& entries) {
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

inline std::string PathWithin(const MountEntry& cover, const std::string& root) {
  if (!IsAtOrBelow(root, cover.root)) return {};
  std::string rest = cover.root == "/" ? root : root.substr(cover.root.size());
  if (rest == "/") rest.clear();
  if (cover.mountPoint == "/") return rest.empty() ? "/" : rest;
  return cover.mountPoint + rest;
}

inline bool IsDeleted(const std::string& root) {
  constexpr std::string_view kDeleted = "//deleted";
  return root.size() >= kDeleted.size() &&
         root.compare(root.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0;
}

inline bool Reaches(const std::string& top, const std::string& path,
                    const std::vector<std::string>& boundaries) {
  for (const std::string& boundary : boundaries) {
    if (boundary != top && IsAtOrBelow(boundary, top) && IsAtOrBelow(path, boundary)) return false;
  }
  return true;
}

inline std::vector<bool> RepeatedTrees(const std::vector<const MountEntry*>& walked,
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

}  // namespace trovik::rules::reference
