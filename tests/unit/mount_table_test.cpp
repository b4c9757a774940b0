#include "platform/posix/mount_table.h"

#include <gtest/gtest.h>

namespace trovik::platform {
namespace {

TEST(ParseMountInfo, ReadsMountPointAndTypeOfEveryLine) {
  const char* table =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "23 22 0:21 / /proc rw,nosuid - proc proc rw\n"
      "24 22 0:5 / /my\\040disk\\011x rw master:3 shared:4 - xfs /dev/sdb1 rw\n"
      "25 22 0:40 / /mnt/back\\134slash rw - nfs4 server:/export rw,vers=4.2\n"
      "garbage line\n"
      "26 22 0:41 / /no/separator rw ext4 /dev/sdc rw\n"
      "27 22 0:42 / /run rw - tmpfs tmpfs rw";  // last line without a line end
  std::vector<MountEntry> entries = ParseMountInfo(table);
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].mountPoint, "/");
  EXPECT_EQ(entries[0].fileSystem, "ext4");
  EXPECT_EQ(entries[0].major, 8u);
  EXPECT_EQ(entries[0].minor, 1u);
  EXPECT_EQ(entries[1].fileSystem, "proc");
  EXPECT_EQ(entries[2].mountPoint, "/my disk\tx");
  EXPECT_EQ(entries[2].fileSystem, "xfs");
  EXPECT_EQ(entries[3].mountPoint, "/mnt/back\\slash");
  EXPECT_EQ(entries[3].fileSystem, "nfs4");
  EXPECT_EQ(entries[4].mountPoint, "/run");
}

TEST(ClassifyFileSystem, MapsTypesToDriveTypes) {
  struct Case {
    const char* fileSystem;
    DriveType type;
  };
  const Case cases[] = {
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
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClassifyFileSystem(c.fileSystem), c.type) << c.fileSystem;
  }
}

}  // namespace
}  // namespace trovik::platform
