// An in-memory directory tree that stands in for the system's listing in the walk's tests, so
// that failures can be placed exactly where a test wants them.
#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "platform/directory.h"

namespace trovik::testing {

struct FakeDirectory {
  std::vector<NativeString> files;
  std::vector<NativeString> subdirectories;
  bool failOpen = false;           // both listings fail before reading anything
  bool failReadingFiles = false;   // the file listing fails part-way
  bool failReadingSubdirectories = false;
};

// The tree the fake ListDirectory serves; set it before a walk, keyed by full path.
std::map<NativeString, FakeDirectory>& FakeTree();

// Every (path, kind) listed since the last call, in no particular order.
std::vector<std::pair<NativeString, platform::EntryKind>> TakeListings();

}  // namespace trovik::testing
