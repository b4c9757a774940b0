/*
 * Turns Windows error codes into text that can stand inside a longer message, and hands out the
 * calling thread's last error and the code for a time-out.
 */
#include "platform/system_error.h"

#include "platform/win32/windows.h"

namespace trovik::platform {

std::string DescribeSystemError(std::uint32_t code) {
  char buffer[512];
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                code, 0, buffer, sizeof(buffer), nullptr);
  // System texts end in ".\r\n"; the exception's text goes on after it.
  while (length > 0 && (buffer[length - 1] == '\r' || buffer[length - 1] == '\n' ||
                        buffer[length - 1] == '.' || buffer[length - 1] == ' ')) {
    --length;
  }
  // Zero when the call failed, as for a code without a text, or when trimming left nothing.
  if (length == 0) return "error " + std::to_string(code);
  return std::string(buffer, length);
}

std::uint32_t LastSystemErrorCode() { return GetLastError(); }

std::uint32_t TimedOutCode() { return ERROR_TIMEOUT; }

}  // namespace trovik::platform
