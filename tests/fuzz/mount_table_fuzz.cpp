// Any mount table text parses without a fault, every entry it gives is an absolute path, the
// visibility and repeated-tree rules give exactly what comparing every pair of mounts gives, and
// a mount point written with the kernel's escapes reads back as it was.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../unit/mount_table_reference.h"
#include "rules/mount_table.h"

namespace {

bool SameEntries(const std::vector<trovik::rules::MountEntry>& a,
                 const std::vector<trovik::rules::MountEntry>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.id == y.id && x.parentId == y.parentId && x.root == y.root &&
           x.mountPoint == y.mountPoint && x.fileSystem == y.fileSystem && x.major == y.major &&
           x.minor == y.minor;
  });
}

// The repeats among list, every mount point of it a boundary, against the reference's.
void CompareRepeats(const std::vector<trovik::rules::MountEntry>& list) {
  std::vector<const trovik::rules::MountEntry*> walked;
  std::vector<std::string> points;
  for (const auto& entry : list) {
    walked.push_back(&entry);
    points.push_back(entry.mountPoint);
  }
  auto repeated = trovik::rules::RepeatedTrees(walked, points);
  if (repeated != trovik::rules::reference::RepeatedTrees(walked, points)) std::abort();
  // The first mount of any tree is always kept, so at least one is.
  if (!walked.empty() && std::count(repeated.begin(), repeated.end(), false) == 0) std::abort();
}

std::string Escape(const std::string& path) {
  std::string escaped;
  for (unsigned char c : path) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
      char octal[5];
      std::snprintf(octal, sizeof(octal), "\\%03o", c);
      escaped += octal;
    } else {
      escaped.push_back(static_cast<char>(c));
    }
  }
  return escaped;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto parsed = trovik::rules::ParseMountInfo(text);
  for (const auto& entry : parsed) {
    if (entry.mountPoint.empty() || entry.mountPoint[0] != '/') std::abort();
    // Whatever a table names, the switch only ever adds drives, and adds only network ones.
    trovik::rules::DriveType type = trovik::rules::ClassifyFileSystem(entry.fileSystem);
    bool without = trovik::rules::IsWalked(type, false);
    bool with = trovik::rules::IsWalked(type, true);
    if ((without && !with) || (without != with && type != trovik::rules::DriveType::Remote)) {
      std::abort();
    }
  }
  // However ids and paths tangle, the visible mounts are those that the reference finds.
  auto visible = trovik::rules::VisibleMounts(parsed);
  if (!SameEntries(visible, trovik::rules::reference::VisibleMounts(parsed))) std::abort();
  // The repeats among the visible mounts, as the drives ask, and among all of them.
  CompareRepeats(visible);
  CompareRepeats(parsed);

  std::string path = "/" + text.substr(0, text.find('\0'));
  std::string line = "36 35 8:1 / " + Escape(path) + " rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
  auto entries = trovik::rules::ParseMountInfo(line);
  if (entries.size() != 1 || entries[0].mountPoint != path || entries[0].fileSystem != "ext4") {
    std::abort();
  }
  return 0;
}
