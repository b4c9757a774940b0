// Which drives a run walks, with and without the network switch, in both builds.
#include "rules/drive_rule.h"

#include <gtest/gtest.h>

namespace trovik::rules {
namespace {

TEST(DriveRule, EveryTypeIsWalkedButNoRootAndNetworkOnlyWithTheSwitch) {
  struct Case {
    unsigned value;  // as GetDriveTypeW gives it
    DriveType type;
    bool walked;
    bool walkedWithSwitch;
    bool mayHoldCalls;
  };
  const Case cases[] = {
      {0, DriveType::Unknown, true, true, false},  {1, DriveType::NoRootDir, false, false, false},
      {2, DriveType::Removable, true, true, true}, {3, DriveType::Fixed, true, true, false},
      {4, DriveType::Remote, false, true, true},   {5, DriveType::CdRom, true, true, true},
      {6, DriveType::RamDisk, true, true, false},  {7, DriveType::Unknown, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(DriveTypeFromValue(c.value), c.type);
    EXPECT_EQ(IsWalked(c.type, false), c.walked);
    EXPECT_EQ(IsWalked(c.type, true), c.walkedWithSwitch);
    EXPECT_EQ(MayHoldCalls(c.type), c.mayHoldCalls);
  }
}

TEST(DriveRule, ARootErrorCountsUnlessTheDriveHasNothingToWalk) {
  struct Case {
    unsigned error;
    bool nothingToWalk;
  };
  const Case cases[] = {
      {21, true},     // not ready: no medium
      {1112, true},   // no media in drive
      {3, true},      // path not found: Wine's empty optical drive
      {2, true},      // file not found
      {53, false},    // bad network path: the server is gone
      {64, false},    // network name deleted
      {59, false},    // unexpected network error
      {1231, false},  // network unreachable
      {5, false},     // access denied
      {1117, false},  // I/O device error
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(NothingToWalk(c.error), c.nothingToWalk);
  }
}

}  // namespace
}  // namespace trovik::rules
