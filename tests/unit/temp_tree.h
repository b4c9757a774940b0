// A scoped temporary directory tree for tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/directory.h"

namespace trovik::testing {

// Owns one directory under the system's temporary path from construction to destruction. Copying
// is deleted because the destructor of each copy would remove the same tree.
class TempTree {
 public:
  TempTree() {
    std::random_device random;
    root_ = std::filesystem::temp_directory_path() /
            ("trovik-test-" + std::to_string(random()) + std::to_string(random()));
    // An existing directory is no error here, so keeping two trees apart rests on the two random
    // numbers in the name.
    std::filesystem::create_directories(root_);
  }
  ~TempTree() {
    // The error_code overloads keep a failed cleanup from throwing out of the destructor, which
    // would end the test program. Owner rights go back on the root first, since a test may have
    // taken them away and removal needs them.
    std::error_code ignored;
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(root_, ignored);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::filesystem::path& Root() const { return root_; }
  std::filesystem::path File(const std::filesystem::path& relative) const {
    std::filesystem::path path = root_ / relative;
    // Makes missing parents first, so File("a/b/c.txt") works on an empty tree; an ofstream
    // creates no directories.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path).put('x');
    return path;
  }
  std::filesystem::path Directory(const std::filesystem::path& relative) const {
    std::filesystem::path path = root_ / relative;
    std::filesystem::create_directories(path);
    return path;
  }

 private:
  std::filesystem::path root_;
};

inline std::vector<NativeString> Names(const platform::DirectoryListing& listing) {
  std::vector<NativeString> names;
  for (std::size_t i = 0; i < listing.Size(); ++i) names.emplace_back(listing.Name(i));
  // A file system promises no order, so sorting lets a test compare against a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

inline std::vector<NativeString> Names(const platform::Subdirectories& children) {
  std::vector<NativeString> names;
  for (std::size_t i = 0; i < children.Size(); ++i) names.push_back(children[i].Name());
  std::sort(names.begin(), names.end());
  return names;
}

// The sorted names of one kind in node, through the system's listing.
inline std::vector<NativeString> List(platform::DirectoryNode& node, platform::EntryKind kind) {
  platform::DirectoryContents contents = platform::ListDirectory(node);
  if (kind == platform::EntryKind::Subdirectories) return Names(contents.subdirectories);
  return Names(contents.files);
}

inline std::vector<NativeString> List(const std::filesystem::path& path, platform::EntryKind kind) {
  platform::DirectoryNode node(path.native());
  return List(node, kind);
}

}  // namespace trovik::testing
