#include "platform/posix/entries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/io_queue.h"
#include "platform/posix/mount_filter.h"

namespace trovik::platform {

namespace {

constexpr std::size_t kBufferBytes = 64 * 1024;

// The largest record getdents64 gives: a 255-byte name, its NUL and the header, rounded up.
constexpr std::size_t kLargestEntry = 512;

bool IsDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// An entry whose kind cannot be learnt is taken for a subdirectory: its own listing then fails
// and is counted and named, where taking it for a file would drop its subtree unnoticed, and
// failing the whole listing would lose its healthy siblings.
bool IsDirectoryEntry(int directoryFd, const dirent64& entry) {
  if (entry.d_type == DT_DIR) return true;
  if (entry.d_type != DT_UNKNOWN) return false;
  // Some file systems do not fill d_type; ask without following a link.
  struct stat status {};
  if (fstatat(directoryFd, entry.d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) return true;
  return S_ISDIR(status.st_mode);
}

// One buffer per thread: a listing runs to its end before its thread lists anything else.
char* ThreadBuffer() {
  thread_local std::unique_ptr<char[]> buffer(new char[kBufferBytes]);
  return buffer.get();
}

// Sorts one entry read into the buffer: false for . and .., and for another mount's point.
// Sets the entry's d_type to DT_DIR or DT_REG, so a later pass over the same buffer asks nothing
// of the system again.
bool SortEntry(int fd, MountFilter& filter, dirent64& entry) {
  if (IsDotOrDotDot(entry.d_name)) return false;
  if (!IsDirectoryEntry(fd, entry)) {
    entry.d_type = DT_REG;
    return true;
  }
  entry.d_type = DT_DIR;
  // Each mount is a root of its own: the walk of one root never enters another.
  return !filter.IsMountPoint(entry.d_name);
}

// Copies the sorted entries of buffer[0, size) into files and subdirectories. Returns 0, or
// EOVERFLOW for more entries than a listing holds.
int CopyEntries(int fd, MountFilter& filter, char* buffer, std::size_t size,
                DirectoryListing& files, DirectoryListing& subdirectories) {
  for (std::size_t offset = 0; offset < size;) {
    auto& entry = *reinterpret_cast<dirent64*>(buffer + offset);
    offset += entry.d_reclen;
    if (!SortEntry(fd, filter, entry)) continue;
    NativeView name(entry.d_name);
    if (files.Size() + subdirectories.Size() >= kMostEntries || !files.Fits(name) ||
        !subdirectories.Fits(name)) {
      return EOVERFLOW;  // a file system that lies, or a folder no one could use
    }
    (entry.d_type == DT_DIR ? subdirectories : files).Add(name, false);
  }
  return 0;
}

// A directory that fills most of a read is likely to take many: its files get room for what the
// directory's size says it holds (ext4 and btrfs give about 40 and 32 bytes an entry, of which
// the name is 15-20; what is never written costs no page), capped where a size would say more
// than a listing may hold. A folder of 200,000 files: 2,000 fewer page faults, 4 MB less copied.
void ReserveFor(int fd, DirectoryListing& files) {
  constexpr std::size_t kMostHintBytes = std::size_t{256} << 20;
  struct stat status {};
  if (fstat(fd, &status) != 0 || status.st_size <= 0) return;
  std::size_t bytes = std::min(static_cast<std::size_t>(status.st_size), kMostHintBytes);
  files.Reserve(bytes / 2, bytes / 24);
}

}  // namespace

int ReadEntries(int fd, MountFilter& filter, DirectoryListing& files,
                DirectoryListing& subdirectories, EntriesInPlace* inPlace, IoCall* call) {
  char* buffer = ThreadBuffer();
  std::size_t used = 0;  // bytes of the buffer still held in place
  bool hinted = false;
  for (;;) {
    bool holding = inPlace != nullptr && kBufferBytes - used >= kLargestEntry;
    if (!holding && used > 0) {
      // The buffer is full: what it holds goes into the listings, and the reads go on as copies.
      if (int error = CopyEntries(fd, filter, buffer, used, files, subdirectories)) return error;
      used = 0;
      inPlace = nullptr;
    }
    ssize_t got = getdents64(fd, buffer + used, kBufferBytes - used);
    if (call != nullptr) call->Answered();
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (!hinted && static_cast<std::size_t>(got) > kBufferBytes / 2) {
      hinted = true;
      ReserveFor(fd, files);
    }
    if (holding) {
      used += static_cast<std::size_t>(got);
      continue;
    }
    if (int error =
            CopyEntries(fd, filter, buffer, static_cast<std::size_t>(got), files, subdirectories)) {
      return error;
    }
  }
  if (inPlace != nullptr) {
    for (std::size_t offset = 0; offset < used;) {
      auto& entry = *reinterpret_cast<dirent64*>(buffer + offset);
      offset += entry.d_reclen;
      if (!SortEntry(fd, filter, entry)) entry.d_type = DT_UNKNOWN;  // left out
    }
    *inPlace = EntriesInPlace(buffer, used);
  }
  return 0;
}

}  // namespace trovik::platform
