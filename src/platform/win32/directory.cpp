// Directory listing on Windows: CreateFileW on the directory's extended-length path (links
// followed, DOS device names taken as names), then its entries read (entries.h), as one call:
// on an I/O thread with the drive's bound where the drive may hold a call, else on this thread.
// A directory reached through a link is compared with its ancestors by identity, so a link cycle
// fails at its first repeat instead of running on to the path-length limit. No other directory's
// identity is asked for: under Wine the query costs more the deeper the directory, and a
// 1,000-deep chain took 59 s with a query per subdirectory listing, 38 s without
// (bench/wine_chain.py, Wine 8).
#include "platform/directory.h"

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/drive_call.h"
#include "platform/system_error.h"
#include "platform/win32/entries.h"
#include "platform/win32/utf8.h"
#include "platform/win32/windows.h"
#include "rules/long_path.h"

namespace trovik::platform {

namespace {

// The full path of a node: the one place a node's path is read.
NativeString PathOf(const DirectoryNode& node) { return FullPath(node); }

[[noreturn]] void Fail(std::uint32_t code, const char* what, const NativeString& path) {
  throw SystemError(code, what + win32::ToUtf8(path));
}

// Without FILE_FLAG_OPEN_REPARSE_POINT the open follows junctions and directory links.
HANDLE OpenDirectory(const NativeString& path, DWORD access) {
  return CreateFileW(rules::PathForOpen(path).c_str(), access,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// The 128-bit id with the 64-bit volume serial where the file system has them (ReFS keeps only
// the 128-bit one unique), else the 64-bit index with the 32-bit serial. A file system without
// ids (some redirectors give 0) tells nothing: unknown, so it cannot be mistaken for an ancestor.
DirectoryIdentity QueryIdentity(HANDLE directory) {
  DirectoryIdentity identity;
  FILE_ID_INFO id;
  if (GetFileInformationByHandleEx(directory, FileIdInfo, &id, sizeof(id))) {
    identity.volume = id.VolumeSerialNumber;
    std::memcpy(identity.fileId.data(), id.FileId.Identifier, identity.fileId.size());
  } else {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(directory, &info)) return {};
    identity.volume = info.dwVolumeSerialNumber;
    std::uint64_t index =
        (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    std::memcpy(identity.fileId.data(), &index, sizeof(index));
  }
  for (std::uint8_t byte : identity.fileId) identity.known = identity.known || byte != 0;
  return identity;
}

// The opened directory's identity, published in its node for its descendants.
DirectoryIdentity IdentityOf(const DirectoryNode& node, HANDLE opened) {
  if (const DirectoryIdentity* known = node.State().identity.Get()) return *known;
  DirectoryIdentity identity = QueryIdentity(opened);
  node.State().identity.Publish(identity);
  return identity;
}

// An ancestor's identity, learnt by opening it again the first time a link below it is listed.
DirectoryIdentity IdentityOf(const DirectoryNode& ancestor) {
  if (const DirectoryIdentity* known = ancestor.State().identity.Get()) return *known;
  ScopedHandle opened(OpenDirectory(PathOf(ancestor), FILE_READ_ATTRIBUTES));
  if (!opened.Valid()) return {};  // not published: a later link may find it again
  return IdentityOf(ancestor, opened.Get());
}

// The final path of an open handle, empty when the system gives none.
std::wstring FinalPath(HANDLE opened) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = GetFinalPathNameByHandleW(opened, path.data(), static_cast<DWORD>(path.size()),
                                             VOLUME_NAME_DOS);
    if (length == 0) return {};
    if (length < path.size()) return path.substr(0, length);
    path.resize(length);
  }
}

// Wine gives volume serial 0 to every Linux file system that is no drive's own (one mounted below
// a drive's folder, one reached through a link), and its file ids are inode numbers, which repeat
// across file systems; the final path (the Linux path) tells such directories apart. Where it
// cannot be had, equal ids count as the same directory, so a cycle still ends.
bool SameDirectory(const DirectoryIdentity& self, HANDLE opened, const DirectoryIdentity& other,
                   const DirectoryNode& ancestor) {
  if (!self.known || !other.known || self.volume != other.volume || self.fileId != other.fileId) {
    return false;
  }
  if (self.volume != 0) return true;
  std::wstring selfPath = FinalPath(opened);
  ScopedHandle again(OpenDirectory(PathOf(ancestor), FILE_READ_ATTRIBUTES));
  std::wstring otherPath = again.Valid() ? FinalPath(again.Get()) : std::wstring();
  return selfPath.empty() || otherPath.empty() || selfPath == otherPath;
}

// A directory reached through a link must not be one of its own ancestors; if it is, its one
// listing fails, and so both actions of the walk.
void CheckNotAnAncestor(const DirectoryNode& node, const NativeString& path, HANDLE opened) {
  DirectoryIdentity self = IdentityOf(node, opened);
  if (!self.known) return;
  for (const DirectoryNode* ancestor = node.Parent(); ancestor != nullptr;
       ancestor = ancestor->Parent()) {
    if (SameDirectory(self, opened, IdentityOf(*ancestor), *ancestor)) {
      Fail(ERROR_CANT_RESOLVE_FILENAME, "link leads back to an ancestor: ", path);
    }
  }
}

// One directory's open and read, on an I/O thread or the caller's; the handle goes with the call,
// which the caller keeps until it has checked the directory against its ancestors.
class ListingCall final : public ListingInFlight {
 public:
  explicit ListingCall(NativeString path) : path_(std::move(path)) {}
  void Run() override {
    handle = ScopedHandle(OpenDirectory(path_, FILE_LIST_DIRECTORY));
    if (!handle.Valid()) return Fail(GetLastError(), "cannot open directory ");
    Answered();
    ReadEntries(handle.Get(), files, subdirectories, *this);
  }
  const NativeString& Path() const { return path_; }
  std::optional<DirectoryContents> Take(DirectoryNode& directory, int /*tries*/) override;

  ScopedHandle handle;
  DirectoryListing files;
  DirectoryListing subdirectories;

 private:
  const NativeString path_;
};

}  // namespace

// Opens directory by its full path and reads it once; nothing read is kept on a failure, since
// the listings are locals until they are returned. On a drive that may hold a call for good the
// open and the read run on an I/O thread, bounded, and a drive past its bound fails its later
// listings at once.
DirectoryContents ListDirectory(DirectoryNode& directory, FileVisitor* /*files*/) {
  NativeString path = PathOf(directory);
  DriveHealth* drive = directory.State().rootDrive;
  std::shared_ptr<ListingCall> there;
  std::optional<ListingCall> here;
  ListingCall* call = nullptr;
  if (drive != nullptr && drive->MayHang()) {
    there = CallOnDrive<ListingCall>(
        IoQueue::Tool(), *drive, [&] { return std::make_shared<ListingCall>(path); },
        [&] { return win32::ToUtf8(path); });
    call = there.get();
  } else {
    call = &here.emplace(std::move(path));  // the same call, on this thread
    call->Run();
  }
  return *call->Take(directory, 0);
}

std::optional<DirectoryContents> ListingCall::Take(DirectoryNode& directory, int /*tries*/) {
  if (Failed()) RaiseFailure(win32::ToUtf8(path_));
  ScopedHandle opened = std::move(handle);
  DirectoryListing listedFiles = std::move(files);
  DirectoryListing names = std::move(subdirectories);  // the subdirectories', until nodes
  if (directory.State().throughLink) CheckNotAnAncestor(directory, path_, opened.Get());
  DirectoryContents contents{std::move(listedFiles), Subdirectories(directory, names.Size())};
  DriveHealth* drive = directory.State().rootDrive;
  for (std::size_t i = 0; i < names.Size(); ++i) {
    contents.subdirectories.Add(names.Name(i), names.ThroughLink(i), drive);
  }
  return contents;
}

DriveHealth* DriveThatMayHold(const DirectoryNode& directory) {
  DriveHealth* drive = directory.State().rootDrive;
  return drive != nullptr && drive->MayHang() ? drive : nullptr;
}

std::shared_ptr<ListingInFlight> PrepareListing(DirectoryNode& directory) {
  DriveHealth& drive = *directory.State().rootDrive;
  NativeString path = PathOf(directory);
  if (drive.Stuck()) {
    throw SystemError(TimedOutCode(), "no answer earlier from the drive of " + win32::ToUtf8(path));
  }
  return std::make_shared<ListingCall>(std::move(path));
}

// A handle is all a listing holds, and the system gives plenty.
std::size_t MostListingsInFlightPerDrive() { return kMostCallsPerDrive; }

// Every listing opens its directory by the full path and closes it again, so nothing is kept
// and nothing needs sizing.
void PrepareListings() {}

}  // namespace trovik::platform
