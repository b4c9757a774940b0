// Directory listing on POSIX: open and getdents64 into a large buffer, the directory flag from
// d_type. Symbolic links are files: never followed, matched by their own name.
//
// A subdirectory listing keeps its descriptor open while the children are walked (within a
// budget of descriptors), and each child is opened relative to its nearest ancestor that kept
// one: the kernel then resolves one name instead of the whole path, and no path is ever too
// long to open. Where no ancestor kept one, or the rest of the path is longer than the system
// takes at once, the path is opened piece by piece.
#include "platform/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <utility>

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
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// How many descriptors listings may keep open for their children: half of what the process may
// open, leaving the rest for the listings themselves and the standard ones. The soft limit is
// raised toward the hard one first: a deep tree wants one descriptor per level, and with too
// few the deeper levels are opened by ever longer relative paths.
int HandleBudget() {
  static const int budget = [] {
    constexpr rlim_t kWanted = 65536;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < kWanted && limit.rlim_cur < limit.rlim_max) {
      rlimit raised = limit;
      raised.rlim_cur = std::min(limit.rlim_max, kWanted);
      if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    rlim_t usable = std::min<rlim_t>(limit.rlim_cur, kWanted);
    return static_cast<int>(usable / 2 > 32 ? usable / 2 - 32 : 0);
  }();
  return budget;
}

std::atomic<int> handlesKept{0};

bool KeepHandle() {
  if (handlesKept.fetch_add(1, std::memory_order_relaxed) < HandleBudget()) return true;
  handlesKept.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

constexpr int kOpenFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Opens path relative to base, in pieces shorter than the system takes at once.
int OpenInPieces(int base, std::string_view path) {
  constexpr std::size_t kLongest = PATH_MAX - 1;
  int current = base;
  auto closeCurrent = [&] {
    if (current != base) close(current);
  };
  while (path.size() > kLongest) {
    std::size_t cut = path.rfind('/', kLongest);
    if (cut == std::string_view::npos || cut == 0) {
      closeCurrent();
      errno = ENAMETOOLONG;
      return -1;
    }
    int next = openat(current, std::string(path.substr(0, cut)).c_str(), O_PATH | kOpenFlags);
    int error = errno;
    closeCurrent();
    if (next < 0) {
      errno = error;
      return -1;
    }
    current = next;
    path.remove_prefix(cut + 1);
  }
  int fd = openat(current, std::string(path).c_str(), kOpenFlags);
  int error = errno;
  closeCurrent();
  errno = error;
  return fd;
}

int OpenDirectory(const DirectoryNode& node) {
  for (const DirectoryNode* ancestor = node.parent; ancestor != nullptr; ancestor = ancestor->parent) {
    if (ancestor->handle < 0) continue;
    std::size_t skip = ancestor->fullPath.size() + SeparatorAfter(ancestor->fullPath).size();
    return OpenInPieces(static_cast<int>(ancestor->handle), NativeView(node.fullPath).substr(skip));
  }
  return OpenInPieces(AT_FDCWD, node.fullPath);
}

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
  ScopedFd fd(OpenDirectory(node));
  if (fd.Get() < 0) {
    throw SystemError(LastSystemErrorCode(), "cannot open directory " + node.fullPath);
  }
  try {
    ReadEntries(node, fd.Get(), kind, out);
  } catch (...) {
    out.Clear();  // nothing read before a failure is kept
    throw;
  }
  if (kind == EntryKind::Subdirectories && out.Size() > 0 && node.handle < 0 && KeepHandle()) {
    node.handle = fd.Release();
  }
}

void ReleaseDirectory(DirectoryNode& node) {
  if (node.handle < 0) return;
  close(static_cast<int>(node.handle));
  node.handle = -1;
  handlesKept.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace trovik::platform
