// One failure type for everything the platform layer raises: it carries the operating system's
// error code (a Win32 error on Windows, errno on POSIX) and a short description of what failed.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace trovik::platform {

class SystemError : public std::runtime_error {
 public:
  SystemError(std::uint32_t code, const std::string& what);
  std::uint32_t Code() const noexcept { return code_; }

 private:
  std::uint32_t code_;
};

// The system's own text for an error code, without a trailing line break.
std::string DescribeSystemError(std::uint32_t code);

// The code of the calling thread's last failed system call (GetLastError or errno).
std::uint32_t LastSystemErrorCode();

// The system's code for a request that got no answer within its bound (ETIMEDOUT, ERROR_TIMEOUT).
std::uint32_t TimedOutCode();

}  // namespace trovik::platform
