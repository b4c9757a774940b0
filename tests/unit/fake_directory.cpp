#include "fake_directory.h"

#include "platform/system_error.h"

namespace trovik::testing {

std::vector<std::pair<NativeString, platform::EntryKind>> FakeLister::TakeListings() {
  std::lock_guard guard(listingsLock_);
  return std::exchange(listings_, {});
}

void FakeLister::List(const platform::DirectoryNode& directory, platform::EntryKind kind,
                      platform::DirectoryListing& out) const {
  out.Clear();
  NativeString path = platform::FullPath(directory);
  {
    std::lock_guard guard(listingsLock_);
    listings_.emplace_back(path, kind);
  }
  auto found = tree.find(path);
  if (found == tree.end()) throw platform::SystemError(2, "no such directory");
  const FakeDirectory& fake = found->second;
  if (fake.failOpen) throw platform::SystemError(5, "cannot open");
  bool files = kind == platform::EntryKind::Files;
  for (const NativeString& name : files ? fake.files : fake.subdirectories) out.Add(name, false);
  if (files ? fake.failReadingFiles : fake.failReadingSubdirectories) {
    out.Clear();  // what was read before the failure is not kept
    throw platform::SystemError(5, "read failed part-way");
  }
}

void FakeLister::ListFiles(const platform::DirectoryNode& directory,
                           platform::DirectoryListing& out) const {
  List(directory, platform::EntryKind::Files, out);
}

platform::Subdirectories FakeLister::ListSubdirectories(platform::DirectoryNode& directory) const {
  platform::DirectoryListing names;
  List(directory, platform::EntryKind::Subdirectories, names);
  platform::Subdirectories children(directory, names.Size());
  for (std::size_t i = 0; i < names.Size(); ++i) children.Add(names.Name(i));
  return children;
}

}  // namespace trovik::testing
