// Replaces the platform's ListDirectory at link time for the walk's tests.
#include "fake_directory.h"

#include <utility>

#include "platform/system_error.h"

namespace trovik::testing {

namespace {
std::mutex listingsLock;
std::vector<std::pair<NativeString, platform::EntryKind>> listings;
}  // namespace

std::map<NativeString, FakeDirectory>& FakeTree() {
  static std::map<NativeString, FakeDirectory> tree;
  return tree;
}

std::vector<std::pair<NativeString, platform::EntryKind>> TakeListings() {
  std::lock_guard guard(listingsLock);
  return std::exchange(listings, {});
}

}  // namespace trovik::testing

namespace trovik::platform {

void ListDirectory(DirectoryNode& node, EntryKind kind, DirectoryListing& out) {
  out.Clear();
  {
    std::lock_guard guard(testing::listingsLock);
    testing::listings.emplace_back(FullPath(node), kind);
  }
  auto found = testing::FakeTree().find(FullPath(node));
  if (found == testing::FakeTree().end()) throw SystemError(2, "no such directory");
  const testing::FakeDirectory& directory = found->second;
  if (directory.failOpen) throw SystemError(5, "cannot open");
  bool files = kind == EntryKind::Files;
  for (const NativeString& name : files ? directory.files : directory.subdirectories) {
    out.Add(name, false);
  }
  if (files ? directory.failReadingFiles : directory.failReadingSubdirectories) {
    out.Clear();  // what was read before the failure is not kept
    throw SystemError(5, "read failed part-way");
  }
}

void PrepareListings() {}

void ReleaseDirectory(DirectoryNode&) {}

}  // namespace trovik::platform
