#include "parallel/growth.h"

#include <algorithm>

namespace trovik::parallel::detail {

void Census::Add(const ThreadSample& thread, std::uint32_t now) {
  ++live;
  done += thread.sectionsDone;
  if (thread.sectionTick != 0) {
    ++inSections;
    if (now - thread.sectionTick >= 2) ++spanning;
    if (now - thread.sectionTick >= kBlockedTicks && !thread.onProcessor && !thread.waitsOnTool) {
      ++blocked;
    }
  } else if (thread.parked) {
    ++parked;
  }
}

unsigned NextTickMicroseconds(const Census& census, unsigned last) {
  if (census.spanning > 0) return kShortestTickMicroseconds;
  return std::clamp(2 * last, kShortestTickMicroseconds, kLongestTickMicroseconds);
}

// The pause after a step: where every thread waits on the same thing (the descriptor table
// growing makes every open wait for an RCU grace period, 20-100 ms), more threads would only
// wait as well; without it a warm local walk grew to 515 threads, with it 17-29.
Growth DecideGrowth(const Census& census, const PoolState& pool, const LastStep& last,
                    std::uint32_t now) {
  if (census.blocked == 0) return {};
  if (last.tick != 0 && census.done == last.done && now - last.tick < kStepPauseTicks) return {};
  int runnable = census.live - census.parked - census.blocked;
  long wanted = std::min<long>(static_cast<long>(pool.processors) - runnable, pool.queued);
  if (wanted <= 0) return {};
  Growth growth;
  growth.wake = std::min<long>(wanted, std::max(0, pool.idle));
  long room = pool.workers < kMaxBlockingWorkers ? kMaxBlockingWorkers - pool.workers : 0;
  growth.start = std::min(wanted - growth.wake, room);
  return growth;
}

}  // namespace trovik::parallel::detail
