// The POSIX layer's own header: the system headers every descriptor user needs, and the one
// owner type for the descriptors the layer opens.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace trovik::platform {

// Owns a file descriptor and closes it on every path out of its scope; a negative value is no
// descriptor. Closing keeps errno, so a failed call's code survives the cleanup after it.
class ScopedFd {
 public:
  ScopedFd() = default;
  explicit ScopedFd(int fd) : fd_(fd) {}
  ScopedFd(ScopedFd&& other) noexcept : fd_(other.Release()) {}
  ScopedFd& operator=(ScopedFd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd() {
    if (fd_ < 0) return;
    int error = errno;
    close(fd_);
    errno = error;
  }
  bool Valid() const { return fd_ >= 0; }
  int Get() const { return fd_; }
  // Gives the descriptor up without closing it.
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// A folder of the system's (/proc, /sys) opened once, on first use, and kept open: what the tool
// reads there is opened relative to it. A path from the root would look "proc" up on the root's
// own file system at every read, and the root may be a drive that answers slowly (a FUSE or
// network root: one request a lookup) or not at all. Under a descriptor limit that leaves the
// process few to spare, none is kept: the walk needs two at once (a root and a folder below it),
// so each read opens its whole path instead.
class SystemFolder {
 public:
  explicit SystemFolder(const char* path) : path_(path) {
    if (FewToSpare()) return;
    fd_ = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) error_ = errno;
  }
  SystemFolder(const SystemFolder&) = delete;
  SystemFolder& operator=(const SystemFolder&) = delete;
  // Opens a path below the folder (no leading slash); -1 with errno set.
  int Open(const char* path, int flags) const {
    if (fd_ >= 0) return openat(fd_, path, flags | O_CLOEXEC);
    if (error_ != 0) {
      errno = error_;
      return -1;
    }
    return open((std::string(path_) + "/" + path).c_str(), flags | O_CLOEXEC);
  }
  // The kept descriptor; -1 when none is kept.
  int Get() const { return fd_; }

 private:
  // Whether the process may open fewer than the most the tool keeps of its own (the system
  // folders and the task folder) and the walk's two: fewer descriptor numbers free below the
  // limit it may raise itself to. Asks only until it has found enough.
  static bool FewToSpare() {
    constexpr int kKeptAndWalk = 3 + 2;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    int free = 0;
    for (rlim_t fd = 0; fd < limit.rlim_max && free < kKeptAndWalk; ++fd) {
      free += fcntl(static_cast<int>(fd), F_GETFD) == -1;
    }
    return free < kKeptAndWalk;
  }

  const char* path_;
  int fd_ = -1;
  int error_ = 0;  // of the open, if it failed; 0 when none is kept by choice
};

inline const SystemFolder& ProcFolder() {
  static const SystemFolder folder("/proc");
  return folder;
}

inline const SystemFolder& SysFolder() {
  static const SystemFolder folder("/sys");
  return folder;
}

// What is left to read of fd, into text; false if a read fails, with errno set.
inline bool ReadToEnd(int fd, std::string& text) {
  text.clear();
  char buffer[16384];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof(buffer));
    if (got > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0) {
      return true;
    } else if (errno != EINTR) {
      return false;
    }
  }
}

// The whole of a file of the system's, read through one of its folders; false if it cannot be
// opened or read, with errno set.
inline bool ReadSystemFile(const SystemFolder& folder, const char* path, std::string& text) {
  ScopedFd fd(folder.Open(path, O_RDONLY));
  return fd.Valid() && ReadToEnd(fd.Get(), text);
}

}  // namespace trovik::platform
