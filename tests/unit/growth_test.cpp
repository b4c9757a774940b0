// The monitor's growth rule, case by case: which threads count as waiting on a device, and how
// many threads a tick wakes and starts for them.
#include "parallel/growth.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace trovik::parallel::detail {
namespace {

TEST(Census, CountsAThreadAsBlockedOnceItsSectionSpansFourTicksOffTheProcessors) {
  struct Case {
    const char* what;
    ThreadSample thread;
    std::uint32_t now;
    Census expected;  // live, parked, blocked, inSections, done
  };
  const Case cases[] = {
      {"computing", {0, 7, false}, 100, {1, 0, 0, 0, 7}},
      {"asleep", {0, 7, true}, 100, {1, 1, 0, 0, 7}},
      {"in a section since this tick", {100, 7, false}, 100, {1, 0, 0, 1, 7}},
      {"in a section for three ticks", {97, 7, false}, 100, {1, 0, 0, 1, 7}},
      {"in a section for four ticks", {96, 7, false}, 100, {1, 0, 1, 1, 7}},
      {"in a section, its parked flag stale", {90, 7, true}, 100, {1, 0, 1, 1, 7}},
      {"in a section across the tick counter's wrap", {0xFFFFFFFEu, 0, false}, 2, {1, 0, 1, 1, 0}},
      {"in a long section, but seen on a processor (preempted)",
       {90, 7, false, true},
       100,
       {1, 0, 0, 1, 7}},
      {"in a long section, waiting for a drive's turn",
       {90, 7, false, false, true},
       100,
       {1, 0, 0, 1, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Census census;
    census.Add(c.thread, c.now);
    EXPECT_EQ(census.live, c.expected.live);
    EXPECT_EQ(census.parked, c.expected.parked);
    EXPECT_EQ(census.blocked, c.expected.blocked);
    EXPECT_EQ(census.inSections, c.expected.inSections);
    EXPECT_EQ(census.done, c.expected.done);
  }
}

// Add accumulates into one census. The thread waiting on its device counts both as blocked and as
// in a section, so the two counts overlap: 1 blocked, 2 in sections. The done counts sum to 1 + 2
// + 3 + 4 = 10.
TEST(Census, AddsUpItsThreads) {
  Census census;
  census.Add({0, 1, false}, 50);   // computing
  census.Add({0, 2, true}, 50);    // asleep
  census.Add({40, 3, false}, 50);  // waiting on its device
  census.Add({49, 4, false}, 50);  // in a short section
  EXPECT_EQ(census.live, 4);
  EXPECT_EQ(census.parked, 1);
  EXPECT_EQ(census.blocked, 1);
  EXPECT_EQ(census.inSections, 2);
  EXPECT_EQ(census.done, 10u);
}

TEST(NextTick, ShortestWhileASectionStaysOpenAcrossATickElseBacksOff) {
  struct Case {
    const char* what;
    ThreadSample thread;
    std::uint32_t now;
    unsigned last;  // the sleep before this tick, in microseconds
    int spanning;   // expected
    unsigned next;  // expected
  };
  const Case cases[] = {
      {"no section", {0, 7, false}, 100, 250, 0, 500},
      {"a section opened since the last tick", {99, 7, false}, 100, 500, 0, 1000},
      {"no section, at the longest", {0, 7, true}, 100, 1000, 0, 1000},
      {"a section open across the last whole tick", {98, 7, false}, 100, 1000, 1, 250},
      {"a long section seen on a processor", {90, 7, false, true}, 100, 1000, 1, 250},
      {"a section across the tick counter's wrap", {0xFFFFFFFFu, 0, false}, 1, 1000, 1, 250},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Census census;
    census.Add(c.thread, c.now);
    EXPECT_EQ(census.spanning, c.spanning);
    EXPECT_EQ(NextTickMicroseconds(census, c.last), c.next);
  }
}

TEST(DecideGrowth, WakesThenStartsUntilTheProcessorsCanRun) {
  // Census: live, parked, blocked, inSections, done. Pool: queued, idle, workers, processors.
  // The tick is 1000 throughout; a last step at tick 0 means none was taken yet.
  constexpr std::uint32_t kNow = 1000;
  struct Case {
    const char* what;
    Census census;
    PoolState pool;
    LastStep last;
    Growth expected;  // wake, start
    unsigned ceiling = 10'000;
  };
  const Case cases[] = {
      {"no thread waits on a device", {4, 0, 0, 2, 0}, {10, 2, 3, 4}, {}, {0, 0}},
      {"no work queued", {4, 0, 1, 1, 0}, {0, 2, 3, 4}, {}, {0, 0}},
      {"one of two waits, no idle thread", {2, 0, 1, 1, 0}, {10, 0, 1, 4}, {}, {0, 3}},
      {"idle threads are woken first", {2, 0, 1, 1, 0}, {10, 2, 1, 4}, {}, {2, 1}},
      {"no more than the work queued", {2, 0, 1, 1, 0}, {1, 2, 1, 4}, {}, {1, 0}},
      {"asleep threads do not count as running", {5, 3, 1, 1, 0}, {10, 3, 4, 4}, {}, {3, 0}},
      {"as many run as processors", {5, 0, 1, 1, 0}, {10, 2, 4, 4}, {}, {0, 0}},
      {"more run than processors", {9, 0, 1, 1, 0}, {10, 2, 8, 4}, {}, {0, 0}},
      {"every thread waits", {8, 0, 8, 8, 0}, {100, 0, 7, 8}, {}, {0, 8}},
      {"short sections do not count as waits", {4, 0, 1, 3, 0}, {10, 0, 3, 4}, {}, {0, 1}},
      {"workers capped for waits", {512, 0, 512, 512, 0}, {100, 0, 512, 4}, {}, {0, 0}},
      {"idle ones still woken at the cap", {512, 2, 510, 510, 0}, {100, 2, 512, 4}, {}, {2, 0}},
      {"workers started up to the cap", {510, 0, 510, 510, 0}, {100, 0, 510, 4}, {}, {0, 2}},
      {"pause after a step while no section ended",
       {2, 0, 1, 1, 5},
       {10, 0, 1, 4},
       {900, 5},
       {0, 0}},
      {"a section ended since the last step", {2, 0, 1, 1, 6}, {10, 0, 1, 4}, {900, 5}, {0, 3}},
      {"the pause runs out after 200 ticks", {2, 0, 1, 1, 5}, {10, 0, 1, 4}, {800, 5}, {0, 3}},
      {"the pause just short of 200 ticks", {2, 0, 1, 1, 5}, {10, 0, 1, 4}, {801, 5}, {0, 0}},
      {"no more awake than the ceiling", {8, 0, 8, 8, 0}, {100, 2, 7, 8}, {}, {2, 3}, 13},
      {"at the ceiling", {8, 2, 6, 6, 0}, {100, 2, 7, 8}, {}, {0, 0}, 6},
      {"above the ceiling (it came down)", {20, 0, 20, 20, 0}, {100, 0, 19, 8}, {}, {0, 0}, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Growth growth = DecideGrowth(c.census, c.pool, c.last, kNow, c.ceiling);
    EXPECT_EQ(growth.wake, c.expected.wake);
    EXPECT_EQ(growth.start, c.expected.start);
  }
}

TEST(Epoch, EndsAfterEnoughTimeAndSectionsOrAfterTheLongest) {
  EXPECT_FALSE(EpochOver(1000, 999));
  EXPECT_FALSE(EpochOver(63, 19'999));
  EXPECT_TRUE(EpochOver(64, 1000));
  EXPECT_FALSE(EpochOver(31, 20'000));
  EXPECT_TRUE(EpochOver(32, 20'000));
  EXPECT_FALSE(EpochOver(0, 199'999));
  EXPECT_TRUE(EpochOver(0, 200'000));
}

// The ceiling after an epoch: raised while growth made sections end faster, held where the
// threads stood once it did not (and tried again after a while), and raised as before where an
// epoch ends too few sections to judge by.
TEST(NextClimb, RaisesWhileGrowthPaidAndHoldsOnceItDidNot) {
  // Processors 8 throughout. Climb: ceiling, awake, rate, holding, held, paid. Epoch: sections,
  // microseconds, sawBlocked, peakAwake. 1,000 sections in 10 ms is 100 a millisecond.
  constexpr unsigned kProcessors = 8;
  struct Case {
    const char* what;
    Climb climb;
    Epoch epoch;
    Climb expected;
  };
  const Case cases[] = {
      {"the first epoch sets the rate to beat", {32}, {1000, 10'000, true, 16}, {64, 16, 100}},
      {"growth that doubled the rate",
       {64, 16, 100},
       {2000, 10'000, true, 32},
       {128, 32, 200, false, 0, true}},
      {"growth that just paid",
       {64, 16, 100},
       {1250, 10'000, true, 32},
       {128, 32, 125, false, 0, true}},
      {"growth that fell short: held where it stands",
       {64, 16, 100},
       {1240, 10'000, true, 32},
       {32, 0, 0, true}},
      {"growth that slowed the walk", {128, 32, 100}, {500, 10'000, true, 64}, {64, 0, 0, true}},
      {"too few threads added to tell: what the last raise showed stands",
       {64, 16, 100, false, 0, true},
       {500, 10'000, true, 31},
       {64, 16, 100, false, 0, true}},
      {"holding while threads wait",
       {24, 0, 0, true, 2},
       {5000, 10'000, true, 30},
       {24, 0, 0, true, 3}},
      {"tried again after the hold",
       {24, 0, 0, true, 31},
       {5000, 10'000, true, 30},
       {120, 30, 500}},
      {"no wait on a device ends the hold", {24, 0, 0, true}, {5000, 10'000, false, 16}, {24}},
      {"no wait on a device drops the rate to beat",
       {64, 16, 100},
       {5000, 10'000, false, 16},
       {64}},
      {"too few sections to judge: raised, held or not",
       {24, 0, 0, true},
       {31, 200'000, true, 16},
       {64, 16, 0}},
      {"raised by the processors at least", {4}, {100, 2000, true, 2}, {10, 2, 50}},
      {"a raise never lowers the ceiling", {200}, {1000, 10'000, true, 16}, {200, 16, 100}},
      {"raised up to the workers' cap and the processors",
       {100, 100, 1},
       {1000, 10'000, true, 500},
       {520, 500, 100, false, 0, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Climb next = NextClimb(c.climb, c.epoch, kProcessors);
    EXPECT_EQ(next.ceiling, c.expected.ceiling);
    EXPECT_EQ(next.awake, c.expected.awake);
    EXPECT_DOUBLE_EQ(next.rate, c.expected.rate);
    EXPECT_EQ(next.holding, c.expected.holding);
    EXPECT_EQ(next.held, c.expected.held);
    EXPECT_EQ(next.paid, c.expected.paid);
  }
  EXPECT_EQ(FirstClimb(kProcessors), (Climb{32, 0, 0, false, 0}));
}

// The cap after an epoch: a half of the threads awake tried while threads wait on a device, the
// rate is steady and growth was not last found to pay, kept while the walk's rate held for two
// epochs, put back (and rested) once it fell, the next try then a raise; twice the cap tried once
// no thread has waited for a while, kept if the rate rose; lifted at the processors.
TEST(NextCap, HalvesTheThreadsAwakeWhileTheRateHoldsAndDoublesThemWhileItRises) {
  // Processors 16. Epoch: sections, microseconds, sawBlocked, peakAwake. 1,000 sections in 10 ms
  // is 100 a millisecond.
  constexpr unsigned kProcessors = 16;
  constexpr unsigned kRest = kCapRestEpochs;
  constexpr unsigned kCalm = kCalmEpochs;
  const Epoch waits{1000, 10'000, true, 60};
  const Epoch calm{1000, 10'000, false, 60};
  const Epoch few{31, 200'000, true, 60};
  struct Case {
    const char* what;
    Cap cap;
    Epoch epoch;
    Cap expected;
  };
  const Case cases[] = {
      {"threads wait, the rate steady, the pool stood: half of those awake is tried",
       {.last = 95},
       waits,
       {.cap = 30, .rate = 97.5, .trying = true, .settling = true}},
      {"the rate not steady yet: only noted", {.last = 80}, waits, {.last = 100}},
      {"the half held the rate once: judged again",
       {.cap = 30, .rate = 100, .trying = true},
       {910, 10'000, true, 60},
       {.cap = 30, .rate = 100, .trying = true, .passed = 1, .sum = 91}},
      {"the half held it twice: kept, with the best rate and the pool's count",
       {.cap = 30, .rate = 100, .trying = true, .passed = 1, .sum = 91},
       {910, 10'000, true, 60},
       {.cap = 30, .rate = 100}},
      {"the half raised the rate: kept, at the new best",
       {.cap = 30, .rate = 100, .trying = true, .passed = 1, .sum = 130},
       {1300, 10'000, true, 60},
       {.cap = 30, .rate = 130}},
      {"a kept half tries half of itself, against the best above it",
       {.cap = 30, .rate = 120, .last = 95},
       waits,
       {.cap = 15, .above = 30, .rate = 120, .trying = true, .settling = true}},
      {"the half lost the rate: the cap goes back, rests, and the next try is a raise",
       {.cap = 15, .above = 30, .rate = 100, .trying = true, .passed = 1, .sum = 89},
       {890, 10'000, true, 40},
       {.cap = 30, .rate = 100, .up = true, .rest = kRest}},
      {"one epoch that lost twice the allowance ends a half at once",
       {.cap = 15, .above = 30, .rate = 100, .trying = true},
       {790, 10'000, true, 40},
       {.cap = 30, .rate = 100, .up = true, .rest = kRest}},
      {"a raise whose first epoch gained nothing ends at once",
       {.cap = 60, .above = 30, .rate = 100, .trying = true, .up = true},
       {990, 10'000, true, 60},
       {.cap = 30, .rate = 100, .rest = kRest}},
      {"from no cap, a lost half goes back to none",
       {.cap = 30, .rate = 100, .trying = true},
       {500, 10'000, true, 60},
       {.rate = 100, .rest = kRest}},
      {"too few sections under a try: it lost the rate",
       {.cap = 15, .above = 30, .rate = 100, .trying = true},
       few,
       {.cap = 30, .rate = 100, .up = true, .rest = kRest}},
      {"resting",
       {.cap = 30, .up = true, .rest = 5},
       waits,
       {.cap = 30, .up = true, .rest = 4, .last = 100}},
      {"rested while threads wait: twice the cap is tried",
       {.cap = 30, .up = true},
       waits,
       {.cap = 60, .above = 30, .rate = 100, .trying = true, .up = true, .settling = true}},
      {"a raise that paid twice while threads wait: kept, and the next try is a raise",
       {.cap = 60, .above = 30, .rate = 100, .trying = true, .up = true, .passed = 1, .sum = 120},
       {1200, 10'000, true, 60},
       {.cap = 60, .rate = 120, .up = true}},
      {"a raise that did not pay over two epochs: back, rests, and the next try is a half",
       {.cap = 60, .above = 30, .rate = 100, .trying = true, .up = true, .passed = 1, .sum = 105},
       {1050, 10'000, true, 60},
       {.cap = 30, .rate = 100, .rest = kRest}},
      {"a raise to the most workers: lifted",
       {.cap = kMaxBlockingWorkers / 2, .up = true},
       waits,
       {}},
      {"at the least already: the next try is a raise",
       {.cap = 2, .last = 100},
       {1000, 10'000, true, 40},
       {.cap = 2, .up = true, .last = 100}},
      {"down to the least",
       {.cap = 3, .last = 100},
       {1000, 10'000, true, 40},
       {.cap = 2, .above = 3, .rate = 100, .trying = true, .settling = true}},
      {"fewer awake than the cap: half of those",
       {.cap = 30, .last = 100},
       {1000, 10'000, true, 10},
       {.cap = 5, .above = 30, .rate = 100, .trying = true, .settling = true}},
      {"too few sections to judge: only the rest goes on",
       {.cap = 30, .rest = 3, .last = 100},
       few,
       {.cap = 30, .rest = 2}},
      {"no cap, no wait: none, the rate and the pool noted", {}, calm, {.last = 100}},
      {"no wait under a cap: counted", {.cap = 4}, calm, {.cap = 4, .calm = 1, .last = 100}},
      {"no wait for the fourth epoch in a row: twice the cap is tried",
       {.cap = 4, .calm = kCalm - 1},
       calm,
       {.cap = 8, .above = 4, .rate = 100, .trying = true, .up = true, .settling = true}},
      {"no wait while resting: the rest goes on",
       {.cap = 4, .rest = 3, .calm = kCalm - 1},
       calm,
       {.cap = 4, .rest = 2, .calm = kCalm - 1, .last = 100}},
      {"twice the cap reaches the processors: lifted", {.cap = 8, .calm = kCalm - 1}, calm, {}},
      {"a wait ends the calm",
       {.cap = 4, .rest = 9, .calm = 2},
       waits,
       {.cap = 4, .rest = 8, .last = 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(NextCap(c.cap, c.epoch, kProcessors, false), c.expected);
  }
  // Where the climb last found that growth paid, the same epoch only notes its rate.
  EXPECT_EQ(NextCap({.last = 95}, waits, kProcessors, true), (Cap{.last = 100}));
}

// A half takes hold once the threads awake are down to it, and fails if they are not in time; a
// raise once the pool has grown to it, or after that time as far as it has. A try that fails goes
// back to the cap before it, rested, and turns the next try around.
TEST(NextCap, ATryIsJudgedOnceItTookHold) {
  const Cap half{.cap = 15, .above = 30, .rate = 100, .trying = true, .settling = true};
  EXPECT_EQ(Settling(half, 16, 0), Settle::kWaiting);
  EXPECT_EQ(Settling(half, 15, 0), Settle::kHeld);
  EXPECT_EQ(Settling(half, 16, kSettleMicroseconds), Settle::kFailed);
  const Cap raise{
      .cap = 60, .above = 30, .rate = 100, .trying = true, .up = true, .settling = true};
  EXPECT_EQ(Settling(raise, 40, 0), Settle::kWaiting);
  EXPECT_EQ(Settling(raise, 60, 0), Settle::kHeld);
  EXPECT_EQ(Settling(raise, 40, kSettleMicroseconds), Settle::kHeld);
  EXPECT_EQ(Settling(Cap{.cap = 15}, 40, 0), Settle::kHeld);
  EXPECT_EQ(CapFailed(half), (Cap{.cap = 30, .rate = 100, .up = true, .rest = kCapRestEpochs}));
  EXPECT_EQ(CapFailed(raise), (Cap{.cap = 30, .rate = 100, .rest = kCapRestEpochs}));
  EXPECT_EQ(CapFailed(Cap{.cap = 30, .rate = 100, .trying = true, .settling = true}),
            (Cap{.rate = 100, .rest = kCapRestEpochs}));
}

}  // namespace
}  // namespace trovik::parallel::detail
