// Linked into the walk's benchmark, it gives the logger no sink before main runs: every message
// is dropped at once, before admission, which gives the walk's speed with no log at all, the
// baseline for the limiter's cost.
#include "logging/logger.h"

namespace {

[[maybe_unused]] const bool discarding = [] {
  trovik::Logger::SetSink(nullptr);
  return true;
}();

}  // namespace
