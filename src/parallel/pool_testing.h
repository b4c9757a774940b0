// A test-only setting of the process-wide pool: the size it starts with.
//
// The pool is made at its first use and lives as long as the process, so a test that needs a
// pool of a given size sets it here before anything uses the pool, in a process of its own.
// Production code never calls this; a pool that was not sized here sizes itself by the machine.
#pragma once

#include <optional>

namespace trovik::parallel::testing {

struct PoolSize {
  // Worker threads the pool starts with; 0 leaves the calling threads alone until it grows.
  unsigned workers = 0;
  // Processors the pool assumes (its bound for growth and for wake-ups); at least 1.
  unsigned processors = 1;
};

// Makes the pool start with size instead of the machine's. False, with nothing changed, once the
// pool exists. Call it before any thread uses the pool.
bool SizePoolBeforeFirstUse(PoolSize size);

// For the pool's constructor: the size set before, if any. Marks the pool as made.
std::optional<PoolSize> PoolSizeAtFirstUse();

}  // namespace trovik::parallel::testing
