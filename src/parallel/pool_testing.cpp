/*
 * Carries a test's pool size to the pool's constructor under one lock; reading it sets poolMade
 * for good, so a later size is refused rather than ignored.
 */
#include "parallel/pool_testing.h"

#include <mutex>

namespace trovik::parallel::testing {
namespace {

std::mutex settingLock;
std::optional<PoolSize> setting;
bool poolMade = false;

}  // namespace

bool SizePoolBeforeFirstUse(PoolSize size) {
  std::lock_guard guard(settingLock);
  if (poolMade) return false;
  if (size.processors == 0) size.processors = 1;
  setting = size;
  return true;
}

std::optional<PoolSize> PoolSizeAtFirstUse() {
  std::lock_guard guard(settingLock);
  poolMade = true;
  return setting;
}

}  // namespace trovik::parallel::testing
