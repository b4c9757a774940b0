// Any mount table text parses without a fault, every entry it gives is an absolute path, and a
// mount point written with the kernel's escapes reads back as it was.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "rules/mount_table.h"

namespace {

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
    trovik::rules::ClassifyFileSystem(entry.fileSystem);
  }
  // However ids and paths tangle, the visible mounts are some of the table's.
  auto visible = trovik::rules::VisibleMounts(parsed);
  if (visible.size() > parsed.size()) std::abort();
  std::vector<const trovik::rules::MountEntry*> walked;
  std::vector<std::string> points;
  for (const auto& entry : visible) {
    walked.push_back(&entry);
    points.push_back(entry.mountPoint);
  }
  // The first mount of any tree is always kept, so at least one is.
  auto repeated = trovik::rules::RepeatedTrees(walked, points);
  if (repeated.size() != walked.size()) std::abort();
  if (!walked.empty() && std::count(repeated.begin(), repeated.end(), false) == 0) std::abort();

  std::string path = "/" + text.substr(0, text.find('\0'));
  std::string line = "36 35 8:1 / " + Escape(path) + " rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
  auto entries = trovik::rules::ParseMountInfo(line);
  if (entries.size() != 1 || entries[0].mountPoint != path || entries[0].fileSystem != "ext4") {
    std::abort();
  }
  return 0;
}
