// An in-memory directory tree that stands in for the system's listing in the walk's tests, so
// that failures can be placed exactly where a test wants them. A walk uses it through
// ScanState::lister.
#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "platform/directory.h"

namespace trovik::testing {

struct FakeDirectory {
  std::vector<NativeString> files;
  std::vector<NativeString> subdirectories;
  bool failOpen = false;     // the listing fails before reading anything
  bool failReading = false;  // the listing fails part-way, after reading every entry
};

class FakeLister final : public platform::DirectoryLister {
 public:
  // The tree served, keyed by full path; set it before a walk.
  std::map<NativeString, FakeDirectory> tree;

  // The full path of every directory listed since the last call, in no particular order.
  std::vector<NativeString> TakeListings();

  // The directory's entries; throws as the directory is set to.
  platform::DirectoryContents List(platform::DirectoryNode& directory) const override;

 private:
  mutable std::mutex listingsLock_;
  mutable std::vector<NativeString> listings_;
};

}  // namespace trovik::testing
