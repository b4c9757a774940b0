// A logger that discards every message at once: linked in place of the real one, it gives the
// walk's speed with no log at all, the baseline for the limiter's cost.
#include "logging/logger.h"

namespace trovik {

void Logger::Log(Level, std::initializer_list<Part>) {}
NativeString Logger::FormatTimestamp() { return {}; }
void Logger::SetRateLimitEnabled(bool) {}
bool Logger::RateLimitEnabled() { return false; }
void Logger::WriteDirect(NativeView) {}
bool Logger::OutputFailed() { return false; }

}  // namespace trovik
