/*
 * Serves listings from a map of paths and records each request. The path is recorded before the
 * lookup, so failed listings are reported by TakeListings too. The lock covers just the record;
 * the tree is read without it and must not change during a walk.
 */
#include "fake_directory.h"

#include <utility>

#include "platform/system_error.h"

namespace trovik::testing {

std::vector<NativeString> FakeLister::TakeListings() {
  std::lock_guard guard(listingsLock_);
  return std::exchange(listings_, {});
}

platform::DirectoryContents FakeLister::List(platform::DirectoryNode& directory) const {
  NativeString path = platform::FullPath(directory);
  {
    std::lock_guard guard(listingsLock_);
    listings_.push_back(path);
  }
  auto found = tree.find(path);
  if (found == tree.end()) throw platform::SystemError(2, "no such directory");
  const FakeDirectory& fake = found->second;
  if (fake.failOpen) throw platform::SystemError(5, "cannot open");
  platform::DirectoryListing files;
  for (const NativeString& name : fake.files) files.Add(name, false);
  platform::DirectoryContents contents{std::move(files), {directory, fake.subdirectories.size()}};
  for (const NativeString& name : fake.subdirectories) contents.subdirectories.Add(name);
  // Thrown once the contents are filled, so the caller receives none of the entries.
  if (fake.failReading) throw platform::SystemError(5, "read failed part-way");
  return contents;
}

}  // namespace trovik::testing
