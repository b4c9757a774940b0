// The POSIX layer's own header: the system headers every descriptor user needs, and the one
// owner type for the descriptors the layer opens.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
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

}  // namespace trovik::platform
