#include "parallel/growth.h"

#include <algorithm>
#include <cmath>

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
                    std::uint32_t now, unsigned ceiling) {
  if (census.blocked == 0) return {};
  if (last.tick != 0 && census.done == last.done && now - last.tick < kStepPauseTicks) return {};
  int runnable = census.live - census.parked - census.blocked;
  long wanted = std::min<long>(static_cast<long>(pool.processors) - runnable, pool.queued);
  wanted = std::min<long>(wanted, static_cast<long>(ceiling) - (census.live - census.parked));
  if (wanted <= 0) return {};
  Growth growth;
  growth.wake = std::min<long>(wanted, std::max(0, pool.idle));
  long room = pool.workers < kMaxBlockingWorkers ? kMaxBlockingWorkers - pool.workers : 0;
  growth.start = std::min(wanted - growth.wake, room);
  return growth;
}

bool EpochOver(std::uint32_t sections, std::uint64_t microseconds) {
  if (microseconds >= kLongestEpochMicroseconds) return true;
  if (microseconds >= kLongEpochMicroseconds && sections >= kJudgedSections) return true;
  return microseconds >= kEpochMicroseconds && sections >= kEpochSections;
}

Climb FirstClimb(unsigned processors) {
  return Climb{4 * std::max(1u, processors), 0, 0, false, 0};
}

Climb NextClimb(const Climb& climb, const Epoch& epoch, unsigned processors) {
  unsigned peak = static_cast<unsigned>(std::max(0, epoch.peakAwake));
  auto raised = [&](double rate, bool paid = false) {
    unsigned room = std::max(4 * peak, peak + std::max(1u, processors));
    unsigned top = kMaxBlockingWorkers + std::max(1u, processors);
    return Climb{
        std::max(climb.ceiling, std::min(room, top)), std::max(1u, peak), rate, false, 0, paid};
  };
  if (!epoch.sawBlocked) return Climb{climb.ceiling, 0, 0, false, 0};
  if (epoch.sections < kJudgedSections) return raised(0);
  double rate = epoch.microseconds == 0 ? 0 : 1000.0 * epoch.sections / epoch.microseconds;
  if (climb.holding) {
    if (climb.held + 1 >= kHoldEpochs) return raised(rate);
    Climb next = climb;
    ++next.held;
    return next;
  }
  // Nothing to judge against yet: this epoch's rate becomes the one to beat.
  if (climb.awake == 0) return raised(rate);
  // Too few threads added since to tell.
  if (peak < 2 * climb.awake) return climb;
  if (rate >= climb.rate * (1 + kRaiseGain)) return raised(rate, true);
  return Climb{std::max(1u, peak), 0, 0, true, 0};
}

Cap CapFailed(const Cap& cap) {
  Cap failed;
  failed.cap = cap.above;
  failed.rate = cap.rate;
  failed.up = !cap.up && cap.above != 0;
  failed.rest = kCapRestEpochs;
  return failed;
}

Settle Settling(const Cap& cap, int awake, std::uint64_t microseconds) {
  if (!cap.settling) return Settle::kHeld;
  bool held = cap.up ? awake >= static_cast<int>(cap.cap) : awake <= static_cast<int>(cap.cap);
  if (held) return Settle::kHeld;
  if (microseconds < kSettleMicroseconds) return Settle::kWaiting;
  // A raise the pool did not grow to is judged as it stands: if it could not grow, the rate shows
  // no gain.
  return cap.up ? Settle::kHeld : Settle::kFailed;
}

Cap NextCap(const Cap& cap, const Epoch& epoch, unsigned processors, bool growthPaid) {
  bool judged = epoch.sections >= kJudgedSections;
  double rate = epoch.microseconds == 0 ? 0 : 1000.0 * epoch.sections / epoch.microseconds;
  // Rates are judged two epochs at a time (under Wine one epoch's rate strays by a tenth).
  double steady = cap.last != 0 ? (cap.last + rate) / 2 : rate;
  auto raise = [&] {
    unsigned twice = 2 * cap.cap;
    if (twice >= kMaxBlockingWorkers) return Cap{};
    return Cap{.cap = twice,
               .above = cap.cap,
               .rate = steady,
               .trying = true,
               .up = true,
               .settling = true};
  };
  if (cap.trying) {
    // Too few sections ended under it: the rate it is judged against was measured over
    // kJudgedSections at least, in an epoch no longer.
    if (!judged) return CapFailed(cap);
    // One epoch that lost twice the allowance (a raise: that gained nothing) ends the try at once.
    double least = cap.up ? cap.rate : cap.rate * (1 - 2 * kCapLoss);
    if (rate < least) return CapFailed(cap);
    if (cap.passed + 1 < kTryEpochs) {
      Cap next = cap;
      ++next.passed;
      next.sum += rate;
      return next;
    }
    double mean = (cap.sum + rate) / kTryEpochs;
    bool kept = cap.up ? mean >= cap.rate * (1 + kCapLoss) : mean >= cap.rate * (1 - kCapLoss);
    if (!kept) return CapFailed(cap);
    Cap next;
    next.cap = cap.cap;
    next.rate = cap.up ? mean : std::max(cap.rate, mean);
    next.up = cap.up;
    return next;
  }
  Cap next = cap;
  next.last = judged ? rate : 0;
  if (next.rest > 0) --next.rest;
  unsigned peak = static_cast<unsigned>(std::max(0, epoch.peakAwake));
  if (!epoch.sawBlocked) {
    if (cap.cap == 0) {
      Cap none;
      none.rest = next.rest;
      none.last = next.last;
      return none;
    }
    if (cap.rest > 0 || ++next.calm < kCalmEpochs || !judged) return next;
    if (2 * cap.cap >= std::max(1u, processors)) return Cap{};
    return raise();
  }
  next.calm = 0;
  if (!judged || cap.rest > 0) return next;
  if (cap.up) return raise();
  // Napping threads count as awake in the epoch's peak: under a cap, the cap is what stands.
  unsigned now = cap.cap != 0 ? std::min(cap.cap, peak) : peak;
  unsigned half = std::max(kLeastCap, now / 2);
  if (half >= now) {
    // Nothing below to try: the next try is a raise.
    next.up = cap.cap != 0;
    return next;
  }
  // Only from a steady rate: as a walk starts, or on a drive whose rate swings, a half would
  // seem to hold what the walk's own course brought.
  if (cap.last == 0 || std::abs(rate - cap.last) > kCapLoss * std::max(rate, cap.last)) return next;
  // Nor while the last growth was judged to pay: where more threads overlap more waits, the rate
  // a growing pool shows lags its threads (each new one first waits), and a half would seem to
  // hold it.
  if (growthPaid) return next;
  // Each half is judged against the best rate seen above it, so that halves that each lost a
  // little do not add up to a loss.
  return Cap{.cap = half,
             .above = cap.cap,
             .rate = std::max(cap.rate, steady),
             .trying = true,
             .settling = true};
}

}  // namespace trovik::parallel::detail
