#include "platform/system_error.h"

#include <cerrno>
#include <cstring>

namespace trovik::platform {

std::string DescribeSystemError(std::uint32_t code) {
  char buffer[256];
  // The GNU strerror_r returns the text, in buffer or a static string.
  return strerror_r(static_cast<int>(code), buffer, sizeof(buffer));
}

std::uint32_t LastSystemErrorCode() { return static_cast<std::uint32_t>(errno); }

std::uint32_t TimedOutCode() { return ETIMEDOUT; }

}  // namespace trovik::platform
