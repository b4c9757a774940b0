// Directory listing on Windows: CreateFileW on the directory (links followed) and
// NtQueryDirectoryFile, several entries per call. A directory reached through a link is
// compared with its ancestors by identity (volume serial and file index), so a link cycle
// fails at its first repeat instead of running on to the path-length limit.
#include "platform/directory.h"

#include <string>

#include "platform/system_error.h"
#include "platform/win32/long_path.h"
#include "platform/win32/utf8.h"
#include "platform/win32/windows.h"

#include <winternl.h>

extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE fileHandle, HANDLE event,
                                               PIO_APC_ROUTINE apcRoutine, PVOID apcContext,
                                               PIO_STATUS_BLOCK ioStatusBlock,
                                               PVOID fileInformation, ULONG length,
                                               FILE_INFORMATION_CLASS fileInformationClass,
                                               BOOLEAN returnSingleEntry,
                                               PUNICODE_STRING fileName, BOOLEAN restartScan);

namespace trovik::platform {

namespace {

constexpr NTSTATUS kStatusPending = 0x00000103;
constexpr NTSTATUS kStatusNoMoreFiles = static_cast<NTSTATUS>(0x80000006);
constexpr NTSTATUS kStatusNoSuchFile = static_cast<NTSTATUS>(0xC000000F);
constexpr ULONG kBufferBytes = 4096;

class ScopedHandle {
 public:
  explicit ScopedHandle(HANDLE handle) : handle_(handle) {}
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ~ScopedHandle() {
    if (Valid()) CloseHandle(handle_);
  }
  bool Valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE Get() const { return handle_; }

 private:
  HANDLE handle_;
};

[[noreturn]] void Fail(std::uint32_t code, const char* what, const DirectoryNode& node) {
  throw SystemError(code, what + win32::ToUtf8(FullPath(node)));
}

struct Identity {
  bool known = false;
  std::uint64_t volume = 0;
  std::uint64_t fileIndex = 0;
};

// A file system without file indexes (some redirectors give 0) tells nothing: unknown, so it
// cannot be mistaken for an ancestor.
Identity IdentityOf(HANDLE directory) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(directory, &info)) return {};
  std::uint64_t index =
      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  if (index == 0) return {};
  return {true, info.dwVolumeSerialNumber, index};
}

bool RepeatsAncestor(const DirectoryNode& node, const Identity& identity) {
  if (!identity.known) return false;
  for (const DirectoryNode* ancestor = node.parent; ancestor != nullptr;
       ancestor = ancestor->parent) {
    if (ancestor->identityKnown && ancestor->volume == identity.volume &&
        ancestor->fileIndex == identity.fileIndex) {
      return true;
    }
  }
  return false;
}

bool IsDotOrDotDot(std::wstring_view name) { return name == L"." || name == L".."; }

// Adds the entries of one read (a chain of records linked by NextEntryOffset) of the wanted kind.
void AddEntries(const unsigned char* buffer, EntryKind kind, DirectoryListing& out) {
  bool wantDirectories = kind == EntryKind::Subdirectories;
  for (ULONG offset = 0;;) {
    const auto& entry = *reinterpret_cast<const FILE_FULL_DIR_INFORMATION*>(buffer + offset);
    std::wstring_view name(entry.FileName, entry.FileNameLength / sizeof(WCHAR));
    bool isDirectory = (entry.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (isDirectory == wantDirectories && !IsDotOrDotDot(name)) {
      out.Add(name, isDirectory && (entry.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0);
    }
    if (entry.NextEntryOffset == 0) return;
    offset += entry.NextEntryOffset;
  }
}

void ReadEntries(const DirectoryNode& node, HANDLE directory, EntryKind kind,
                 DirectoryListing& out) {
  // FILE_FULL_DIR_INFORMATION holds 64-bit fields.
  alignas(8) unsigned char buffer[kBufferBytes];
  for (;;) {
    IO_STATUS_BLOCK io{};
    NTSTATUS status = NtQueryDirectoryFile(directory, nullptr, nullptr, nullptr, &io, buffer,
                                           kBufferBytes, FileFullDirectoryInformation, FALSE,
                                           nullptr, FALSE);
    if (status == kStatusPending) {
      // The handle is synchronous, so this is not expected; wait rather than read too early.
      WaitForSingleObject(directory, INFINITE);
      status = io.Status;
    }
    if (status == kStatusNoMoreFiles || status == kStatusNoSuchFile) return;
    if (status < 0) Fail(RtlNtStatusToDosError(status), "cannot read directory ", node);
    if (io.Information == 0) return;
    AddEntries(buffer, kind, out);
  }
}

// The subdirectory listing records the opened directory's identity for the children's checks;
// a directory reached through a link must not be one of its own ancestors.
void CheckIdentity(DirectoryNode& node, EntryKind kind, HANDLE directory) {
  bool record = kind == EntryKind::Subdirectories;
  if (!record && !node.throughLink) return;
  Identity identity = IdentityOf(directory);
  if (node.throughLink && RepeatsAncestor(node, identity)) {
    Fail(ERROR_CANT_RESOLVE_FILENAME, "link leads back to an ancestor: ", node);
  }
  // Only this listing writes the node: the files listing of the same node runs alongside.
  if (record) {
    node.identityKnown = identity.known;
    node.volume = identity.volume;
    node.fileIndex = identity.fileIndex;
  }
}

}  // namespace

void ListDirectory(DirectoryNode& node, EntryKind kind, DirectoryListing& out) {
  out.Clear();
  // Without FILE_FLAG_OPEN_REPARSE_POINT the open follows junctions and directory links.
  ScopedHandle directory(CreateFileW(win32::PathForOpen(FullPath(node)).c_str(),
                                     FILE_LIST_DIRECTORY,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!directory.Valid()) Fail(GetLastError(), "cannot open directory ", node);

  CheckIdentity(node, kind, directory.Get());

  try {
    ReadEntries(node, directory.Get(), kind, out);
  } catch (...) {
    out.Clear();  // nothing read before a failure is kept
    throw;
  }
}

// Every listing opens its directory by the full path and closes it again, so nothing is kept
// and nothing needs sizing.
void PrepareListings() {}

void ReleaseDirectory(DirectoryNode&) {}

}  // namespace trovik::platform
