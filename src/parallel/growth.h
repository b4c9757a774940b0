// The growth rule of the pool's monitor, apart from the threads it is applied to: from what the
// monitor counted on one tick to how many threads to wake and to start. Pure, so a table of
// cases tests it; the monitor (thread_pool.cpp) only gathers the counts and applies the answer.
#pragma once

#include <cstdint>

namespace trovik::parallel::detail {

// A thread counts as waiting on its device once its section has spanned this many ticks (at
// least 0.75 ms, some 15 times a warm listing at its slowest), so that a listing that a busy
// machine preempted for a moment is not taken for one that waits.
inline constexpr std::uint32_t kBlockedTicks = 4;
// The longest pause between growth steps while no section ends.
inline constexpr std::uint32_t kStepPauseTicks = 200;
// Workers that waits on a device may bring about; threads added for lack of stack are bounded by
// the contexts only, as a deep tree needs them to make progress at all.
inline constexpr unsigned kMaxBlockingWorkers = 512;

// What the monitor read of one thread that uses the pool and has not ended.
struct ThreadSample {
  std::uint32_t sectionTick = 0;   // the tick its open section began in; 0: none open
  std::uint32_t sectionsDone = 0;  // sections it has ended so far
  bool parked = false;             // asleep in Park
  // Seen on a processor (running, or preempted) during its open section, so not waiting on a
  // device however long the section: a busy machine preempts threads in their listings.
  bool onProcessor = false;
  // In its section, but waiting on the tool's own limit (a turn of a drive that has its most
  // calls in flight), not on the device: it counts as one that can run, as a thread added for
  // it would only wait for a turn as well.
  bool waitsOnTool = false;
};

// What the monitor counts on one tick, over the threads that use the pool and have not ended.
struct Census {
  int live = 0;            // threads counted
  int parked = 0;          // of them, asleep outside a section
  int blocked = 0;         // of them, in a section that has spanned kBlockedTicks ticks, off
                           // the processors, waiting on the device
  int inSections = 0;      // of them, in a section at all
  std::uint32_t done = 0;  // sections ended so far, all threads together
  int spanning = 0;        // of them, in a section open since before the last tick

  // Counts one thread as sampled on tick now (ticks wrap around, as the counter does).
  void Add(const ThreadSample& thread, std::uint32_t now);
};

// The pool beside its threads, as the monitor read it on the same tick.
struct PoolState {
  long queued = 0;          // tasks queued and not yet taken
  int idle = 0;             // threads on the idle list: a wake hands them work
  unsigned workers = 0;     // worker threads started so far
  unsigned processors = 1;  // the processors the pool may keep busy
};

// The last step of growth: its tick (0: none yet) and the sections ended by then.
struct LastStep {
  std::uint32_t tick = 0;
  std::uint32_t done = 0;
};

// The monitor's sleep between ticks: the shortest while some section has stayed open across a
// whole tick (a wait may be starting: four more ticks tell), else twice the last, up to the
// longest. A warm walk's sections last microseconds, so its monitor backs off to the longest
// sleep: on one processor each tick preempted the walk (4,000 a second, some 12% of a walk of a
// million files). The longest is about what a wait must last to count as one (kBlockedTicks
// shortest ticks), so a wait still shows within a tick of its start.
inline constexpr unsigned kShortestTickMicroseconds = 250;
inline constexpr unsigned kLongestTickMicroseconds = 1000;
unsigned NextTickMicroseconds(const Census& census, unsigned last);

// Threads to add on one tick: this many idle ones to wake, then this many workers to start.
struct Growth {
  long wake = 0;
  long start = 0;
  bool operator==(const Growth&) const = default;
};

// While threads wait on a device and work is queued, wake or add threads until as many can run
// as there are processors, the waiting ones not counted, and no more than there is queued work
// for; idle threads first, and workers started only up to kMaxBlockingWorkers, and no more
// threads awake than the ceiling. Once a step was taken, the next waits until some section has
// ended, or kStepPauseTicks have passed.
Growth DecideGrowth(const Census& census, const PoolState& pool, const LastStep& last,
                    std::uint32_t now, unsigned ceiling);

// ---- The ceiling, from the walk's throughput ----
// A thread that waits looks the same whether more threads would overlap its wait (a slow drive
// with room for more requests) or only lengthen it (under Wine every listing waits on its one
// server). What tells the two apart is whether sections end faster once the pool has grown; so
// the threads awake are held under a ceiling, raised one epoch at a time while each raise paid.

// An epoch lasts kEpochMicroseconds and kEpochSections sections; past kLongEpochMicroseconds,
// kJudgedSections are enough (under Wine, loaded, a walk ends some 3 sections a millisecond),
// and past kLongestEpochMicroseconds it ends however few ended. One that ended fewer than
// kJudgedSections says too little about the rate (waits of tens of milliseconds, a drive that
// hangs), and the ceiling rises after it as if the raise had paid.
inline constexpr std::uint64_t kEpochMicroseconds = 1000;
inline constexpr std::uint32_t kEpochSections = 64;
inline constexpr std::uint64_t kLongEpochMicroseconds = 20'000;
inline constexpr std::uint32_t kJudgedSections = 32;
inline constexpr std::uint64_t kLongestEpochMicroseconds = 200'000;
bool EpochOver(std::uint32_t sections, std::uint64_t microseconds);

// What the monitor saw over one epoch.
struct Epoch {
  std::uint32_t sections = 0;      // sections ended in it
  std::uint64_t microseconds = 0;  // its length
  bool sawBlocked = false;         // some tick in it counted a thread waiting on its device
  int peakAwake = 0;               // the most threads awake (not parked) on one of its ticks
};

// The ceiling and what the last raise is judged against.
struct Climb {
  unsigned ceiling = 0;  // threads awake that growth may reach
  unsigned awake = 0;    // threads awake in the epoch whose rate is to beat; 0: none yet
  double rate = 0;       // that epoch's sections a millisecond
  bool holding = false;  // a raise did not pay: no more raises while threads wait
  unsigned held = 0;     // judged epochs held so far
  bool paid = false;     // the last raise followed a judged epoch in which growth paid
  bool operator==(const Climb&) const = default;
};

// The first ceiling: four times the processors. The first epoch's rate is the one the first
// raise must beat, and on a drive that answers in 5 ms an epoch of the pool as it starts lasts
// some 20 ms; with room for four times as many it ends in a quarter of that.
Climb FirstClimb(unsigned processors);

// The ceiling after an epoch. Each judged epoch's rate is compared with the one to beat once
// the threads awake have doubled since (the pool grows only as fast as its threads wait,
// so a raised ceiling is reached slowly or not at all): the growth paid when the rate rose by
// kRaiseGain at least (more threads on a drive with room raise it in proportion; under one
// server it stays level); then the ceiling is four times the threads awake (at least the
// processors more, so that a pool on a slow drive reaches what the drive keeps in flight in a
// few epochs) and this rate becomes the one to beat. Growth that did not pay stops where it
// stands: the ceiling is held at the threads awake. An epoch in which no thread waited on a
// device ends the hold, as what the walk reads next may differ; so does a judged epoch after
// kHoldEpochs of them, which tries growth again against the rate held, as the drives being
// read may have changed.
inline constexpr double kRaiseGain = 0.25;
inline constexpr unsigned kHoldEpochs = 32;
Climb NextClimb(const Climb& climb, const Epoch& epoch, unsigned processors);

// ---- The cap, from the walk's throughput ----
// Where every listing waits on one server (under Wine, its server), threads beyond a few only
// queue there, and the walk ends sooner the fewer its threads are awake: 100,000 files took 1.25
// times a minimal walker's time with the pool as it grew, 1.08 with four threads awake; the
// rate of sections stayed at 2.5-3.4 a millisecond from 18 threads awake down to 2. So while
// threads wait on a device, the rate was steady over two epochs (within kCapLoss) and the climb
// did not last find that growth paid (a growing pool's rate lags its threads, each new one
// waiting first, so a half would seem to hold it), the monitor tries half as many threads awake
// (the threads beyond a cap nap as they come to a grain, a wait or a worker's loop). A try is
// judged on the kTryEpochs epochs after it took hold (the threads awake down to a half; for a
// raise, up to it): judged while the threads above it still sat in their waits, a half looks as
// fast as what it replaced. Rates are taken as the mean of two epochs, as one epoch's strays by a
// tenth under Wine. A half whose mean kept the best rate seen above it within kCapLoss is kept,
// and the next try is half of it, down to kLeastCap; one that lost more (or a fifth in one
// epoch), or that has not taken hold within kSettleMicroseconds, puts the cap back, rests for
// kCapRestEpochs epochs, and turns the next try the other way: so a cap found on one stretch of
// the walk is tried at twice its size while threads still wait, kept if the rate rose by
// kCapLoss at least. Under a low cap the listings may wait too little to count as waiting; so
// kCalmEpochs epochs in a row in which no thread waited try twice the cap as well (the walk may
// compute now, and want every processor). A cap that reaches the processors while none waits, or
// kMaxBlockingWorkers, is lifted. A warm drive's listings never wait long enough to count, so its
// walk never meets a cap. A cold local disk's rate swings by a third between epochs as the walk
// starts and goes on, so a half is seldom tried there, and seldom kept.
inline constexpr double kCapLoss = 0.10;
inline constexpr unsigned kLeastCap = 2;
inline constexpr unsigned kCapRestEpochs = 32;
inline constexpr unsigned kCalmEpochs = 4;
inline constexpr unsigned kTryEpochs = 2;
inline constexpr std::uint64_t kSettleMicroseconds = kLongestEpochMicroseconds;

struct Cap {
  unsigned cap = 0;       // the most threads awake; 0: none
  unsigned above = 0;     // while trying: the cap before it (0: none)
  double rate = 0;        // while trying: the rate it must keep (a half) or beat (a raise);
                          // else the best rate seen at the cap in force (0: none)
  bool trying = false;    // a try, not yet judged
  bool up = false;        // the try is of twice the cap; when not trying: the next one will be
  bool settling = false;  // a try that has not taken hold yet: no epoch is judged meanwhile
  unsigned rest = 0;      // judged epochs to pass before the next try
  unsigned calm = 0;      // epochs in a row in which no thread waited
  double last = 0;        // when not trying: the last epoch's rate (0: too few sections)
  unsigned passed = 0;    // while trying: judged epochs it has passed
  double sum = 0;         // while trying: their rates, added
  bool operator==(const Cap&) const = default;
};

// The cap after an epoch judged (not while settling); growthPaid: the climb's last judgement
// found that growth made sections end faster.
Cap NextCap(const Cap& cap, const Epoch& epoch, unsigned processors, bool growthPaid);

// Whether a try has taken hold, microseconds after it was set: a half once the threads awake are
// down to it (failed if they are not within kSettleMicroseconds), a raise once the pool has grown
// to it (or, after kSettleMicroseconds, as far as it has).
enum class Settle { kWaiting, kHeld, kFailed };
Settle Settling(const Cap& cap, int awake, std::uint64_t microseconds);

// A try that lost the rate, or never took hold: the cap before it, rested, the next try the
// other way.
Cap CapFailed(const Cap& cap);

}  // namespace trovik::parallel::detail
