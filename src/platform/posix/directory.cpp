// Directory listing on POSIX: open and getdents64 into a large buffer, the directory flag from
// d_type. Symbolic links are files: never followed, matched by their own name.
#include "platform/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/posix/mount_table.h"
#include "platform/system_error.h"

namespace trovik::platform {

namespace {

constexpr std::size_t kBufferBytes = 64 * 1024;

class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd() {
    if (fd_ >= 0) close(fd_);
  }
  int Get() const { return fd_; }

 private:
  int fd_;
};

bool IsDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

bool IsDirectoryEntry(int directoryFd, const dirent64& entry) {
  if (entry.d_type == DT_DIR) return true;
  if (entry.d_type != DT_UNKNOWN) return false;
  // Some file systems do not fill d_type; ask without following a link.
  struct stat status {};
  if (fstatat(directoryFd, entry.d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISDIR(status.st_mode);
}

// One buffer per thread: a listing runs to its end before its thread lists anything else.
char* ThreadBuffer() {
  thread_local std::unique_ptr<char[]> buffer(new char[kBufferBytes]);
  return buffer.get();
}

void ReadEntries(const DirectoryNode& node, int fd, EntryKind kind, DirectoryListing& out) {
  char* buffer = ThreadBuffer();
  NativeString childPath;
  for (;;) {
    ssize_t got = getdents64(fd, buffer, kBufferBytes);
    if (got == 0) return;
    if (got < 0) {
      if (errno == EINTR) continue;
      throw SystemError(LastSystemErrorCode(), "cannot read directory " + node.fullPath);
    }
    for (ssize_t offset = 0; offset < got;) {
      const auto& entry = *reinterpret_cast<const dirent64*>(buffer + offset);
      offset += entry.d_reclen;
      if (IsDotOrDotDot(entry.d_name)) continue;
      bool isDirectory = IsDirectoryEntry(fd, entry);
      if (isDirectory != (kind == EntryKind::Subdirectories)) continue;
      NativeView name(entry.d_name);
      if (isDirectory) {
        // Each mount is a root of its own: the walk of one root never enters another.
        childPath.assign(node.fullPath).append(SeparatorAfter(node.fullPath)).append(name);
        if (IsOtherMountPoint(childPath)) continue;
      }
      out.Add(name, false);
    }
  }
}

}  // namespace

void ListDirectory(DirectoryNode& node, EntryKind kind, DirectoryListing& out) {
  out.Clear();
  ScopedFd fd(open(node.fullPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.Get() < 0) {
    throw SystemError(LastSystemErrorCode(), "cannot open directory " + node.fullPath);
  }
  try {
    ReadEntries(node, fd.Get(), kind, out);
  } catch (...) {
    out.Clear();  // nothing read before a failure is kept
    throw;
  }
}

}  // namespace trovik::platform
