/*
 * Builds the exception's whole message at construction.
 */
#include "platform/system_error.h"

namespace trovik::platform {

// The base initialises before code_, so the message reads the parameter.
SystemError::SystemError(std::uint32_t code, const std::string& what)
    : std::runtime_error(what + ": " + DescribeSystemError(code) + " (" + std::to_string(code) +
                         ")"),
      code_(code) {}

}  // namespace trovik::platform
