// The drive policy, in both builds: which drives a run walks, with and without the network
// switch, which may hold a call and how long a request of theirs is waited for.
#include "rules/drive_rule.h"

#include <gtest/gtest.h>

#include <chrono>

namespace trovik::rules {
namespace {

// The policy's table, row by row: a change to a kind's rule is a change to its row here.
TEST(DriveRule, EachKindIsWalkedHeldAndBoundedByItsRow) {
  constexpr std::chrono::milliseconds kRuns{5000};  // a run's bound, as a test build has it
  struct Case {
    DriveType type;
    bool walked;
    bool walkedWithSwitch;
    bool mayHoldCalls;
    std::chrono::milliseconds bound;
  };
  const Case cases[] = {
      {DriveType::Unknown, true, true, false, kRuns},
      {DriveType::NoRootDir, false, false, false, kRuns},
      {DriveType::Removable, true, true, true, kRuns},
      {DriveType::Fixed, true, true, false, kRuns},
      {DriveType::Remote, false, true, true, kRuns},
      {DriveType::CdRom, true, true, true, kRuns},
      {DriveType::RamDisk, true, true, false, kRuns},
      {DriveType::Fuse, true, true, true, kRuns},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    EXPECT_EQ(IsWalked(c.type, false), c.walked);
    EXPECT_EQ(IsWalked(c.type, true), c.walkedWithSwitch);
    EXPECT_EQ(MayHoldCalls(c.type), c.mayHoldCalls);
    EXPECT_EQ(BoundOf(c.type, kRuns), c.bound);
  }
}

// The values GetDriveTypeW gives, and the Linux file systems, each to its kind.
TEST(DriveRule, SystemsNamesAndNumbersMapToKinds) {
  const struct {
    unsigned value;
    DriveType type;
  } values[] = {
      {0, DriveType::Unknown}, {1, DriveType::NoRootDir}, {2, DriveType::Removable},
      {3, DriveType::Fixed},   {4, DriveType::Remote},    {5, DriveType::CdRom},
      {6, DriveType::RamDisk}, {7, DriveType::Unknown},   {99, DriveType::Unknown},
  };
  for (const auto& c : values) EXPECT_EQ(DriveTypeFromValue(c.value), c.type) << c.value;
  const struct {
    const char* fileSystem;
    DriveType type;
  } fileSystems[] = {
      {"ext4", DriveType::Fixed},         {"xfs", DriveType::Fixed},
      {"btrfs", DriveType::Fixed},        {"overlay", DriveType::Fixed},
      {"proc", DriveType::NoRootDir},     {"sysfs", DriveType::NoRootDir},
      {"cgroup2", DriveType::NoRootDir},  {"devpts", DriveType::NoRootDir},
      {"autofs", DriveType::NoRootDir},   {"nsfs", DriveType::NoRootDir},
      {"nfs", DriveType::Remote},         {"nfs4", DriveType::Remote},
      {"cifs", DriveType::Remote},        {"smb3", DriveType::Remote},
      {"9p", DriveType::Remote},          {"fuse.sshfs", DriveType::Remote},
      {"fuse.rclone", DriveType::Remote}, {"tmpfs", DriveType::RamDisk},
      {"ramfs", DriveType::RamDisk},      {"iso9660", DriveType::CdRom},
      {"udf", DriveType::CdRom},          {"vfat", DriveType::Fixed},
      {"fuse", DriveType::Fuse},          {"fuseblk", DriveType::Fuse},
      {"fuse.hang_fs", DriveType::Fuse},  {"fuse.portal", DriveType::NoRootDir},
      {"fusectl", DriveType::NoRootDir},
  };
  for (const auto& c : fileSystems) {
    EXPECT_EQ(ClassifyFileSystem(c.fileSystem), c.type) << c.fileSystem;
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
