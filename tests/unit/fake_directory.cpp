/*
 * Serves directory listings from the in-memory tree, either whole through List or in steps:
 * Prepare makes a call object, Run looks its path up and Take builds the nodes. Both ways record
 * the path before the lookup, so listings that fail are recorded too. The lock covers the record
 * and the release flag but not the tree, which must not change while a walk reads it.
 */
#include "fake_directory.h"

#include <utility>

#include "platform/io_queue.h"
#include "platform/system_error.h"

namespace trovik::testing {

std::vector<NativeString> FakeLister::TakeListings() {
  std::lock_guard guard(listingsLock_);
  return std::exchange(listings_, {});
}

void FakeLister::Record(const NativeString& path) const {
  std::lock_guard guard(listingsLock_);
  listings_.push_back(path);
}

void FakeLister::Release() {
  {
    std::lock_guard guard(listingsLock_);
    releasing_ = true;
  }
  // The flag was set under the lock, so a waiter between its check and its sleep cannot miss this
  // wake-up.
  released_.notify_all();
}

void FakeLister::AwaitRelease() const {
  std::unique_lock guard(listingsLock_);
  // Nothing resets the flag, so a listing that arrives after Release passes straight through.
  released_.wait(guard, [&] { return releasing_; });
}

// A listing in steps: the path is taken on the walk's thread; Run finds the directory by it (and
// waits if it is held), and Take makes the nodes.
class FakeListingCall final : public platform::ListingInFlight {
 public:
  FakeListingCall(const FakeLister& lister, NativeString path)
      : lister_(lister), path_(std::move(path)) {}
  void Run() override {
    auto found = lister_.tree.find(path_);
    if (found == lister_.tree.end()) return Fail(2, "no such directory ");
    // Waiting comes before the failure check: a directory both held and failing fails only once
    // released.
    if (found->second.held) lister_.AwaitRelease();
    if (found->second.failOpen || found->second.failReading) return Fail(5, "cannot list ");
    directory_ = &found->second;
  }
  std::optional<platform::DirectoryContents> Take(platform::DirectoryNode& directory,
                                                  int /*tries*/) override {
    // A failed Run leaves directory_ null, so its failure must surface before the entries are
    // read.
    RaiseFailure("");
    platform::DirectoryListing files;
    for (const NativeString& name : directory_->files) files.Add(name, false);
    platform::DirectoryContents contents{std::move(files),
                                         {directory, directory_->subdirectories.size()}};
    for (const NativeString& name : directory_->subdirectories) contents.subdirectories.Add(name);
    return contents;
  }

 private:
  const FakeLister& lister_;
  const NativeString path_;
  const FakeDirectory* directory_ = nullptr;
};

std::shared_ptr<platform::ListingInFlight> FakeLister::Prepare(
    platform::DirectoryNode& directory) const {
  NativeString path = platform::FullPath(directory);
  Record(path);
  return std::make_shared<FakeListingCall>(*this, std::move(path));
}

platform::DirectoryContents FakeLister::List(platform::DirectoryNode& directory) const {
  NativeString path = platform::FullPath(directory);
  Record(path);
  auto found = tree.find(path);
  if (found == tree.end()) throw platform::SystemError(2, "no such directory");
  const FakeDirectory& fake = found->second;
  if (fake.failOpen) throw platform::SystemError(5, "cannot open");
  platform::DirectoryListing files;
  for (const NativeString& name : fake.files) files.Add(name, false);
  platform::DirectoryContents contents{std::move(files), {directory, fake.subdirectories.size()}};
  for (const NativeString& name : fake.subdirectories) contents.subdirectories.Add(name);
  // Thrown after the nodes are built, so the caller gets none of them.
  if (fake.failReading) throw platform::SystemError(5, "read failed part-way");
  return contents;
}

}  // namespace trovik::testing
