// An in-memory directory tree that stands in for the system's listing in the walk's tests, so
// that failures can be placed exactly where a test wants them. A walk uses it through
// ScanState::lister.
#pragma once

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/directory.h"

namespace trovik::testing {

struct FakeDirectory {
  std::vector<NativeString> files;
  std::vector<NativeString> subdirectories;
  bool failOpen = false;          // both listings fail before reading anything
  bool failReadingFiles = false;  // the file listing fails part-way
  bool failReadingSubdirectories = false;
};

class FakeLister final : public platform::DirectoryLister {
 public:
  // The tree served, keyed by full path; set it before a walk.
  std::map<NativeString, FakeDirectory> tree;

  // Every (path, kind) listed since the last call, in no particular order.
  std::vector<std::pair<NativeString, platform::EntryKind>> TakeListings();

  void ListFiles(const platform::DirectoryNode& directory,
                 platform::DirectoryListing& out) const override;
  platform::Subdirectories ListSubdirectories(platform::DirectoryNode& directory) const override;

 private:
  // The directory's entries of one kind into out; throws as the directory is set to.
  void List(const platform::DirectoryNode& directory, platform::EntryKind kind,
            platform::DirectoryListing& out) const;

  mutable std::mutex listingsLock_;
  mutable std::vector<std::pair<NativeString, platform::EntryKind>> listings_;
};

}  // namespace trovik::testing
