// An in-memory directory tree that stands in for the system's listing in the walk's tests, so
// that failures can be placed exactly where a test wants them. A walk uses it through
// ScanState::lister.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/directory.h"

namespace trovik::testing {

struct FakeDirectory {
  std::vector<NativeString> files;
  std::vector<NativeString> subdirectories;
  bool failOpen = false;     // the listing fails before reading anything
  bool failReading = false;  // the listing fails part-way, after reading every entry
  bool held = false;         // on a drive that may hold a call, the listing waits for Release
};

class FakeLister final : public platform::DirectoryLister {
 public:
  // The tree served, keyed by full path; set it before a walk.
  std::map<NativeString, FakeDirectory> tree;

  // The full path of every directory listed since the last call, in no particular order.
  std::vector<NativeString> TakeListings();

  // The directory's entries; throws as the directory is set to.
  platform::DirectoryContents List(platform::DirectoryNode& directory) const override;

  // With a drive given, the tree is on a drive that may hold a call: walked by WalkRoot with
  // its listings in steps (Prepare), each of which reads the tree by the path alone, as the
  // system's reads nothing but its call.
  platform::DriveHealth* drive = nullptr;
  platform::DriveHealth* DriveThatMayHold(const platform::DirectoryNode&) const override {
    return drive;
  }
  std::shared_ptr<platform::ListingInFlight> Prepare(
      platform::DirectoryNode& directory) const override;
  // Lets every held listing go on, now and from now on.
  void Release();

 private:
  friend class FakeListingCall;
  void Record(const NativeString& path) const;
  void AwaitRelease() const;

  mutable std::mutex listingsLock_;
  mutable std::vector<NativeString> listings_;
  mutable std::condition_variable released_;
  bool releasing_ = false;  // guarded by listingsLock_
};

}  // namespace trovik::testing
