// What only the POSIX port does: links are files, mounts are roots of their own, names are bytes.
#include <gtest/gtest.h>

#include "platform/directory.h"
#include "platform/posix/mount_table.h"
#include "temp_tree.h"

namespace trovik::platform {
namespace {

using testing::List;
using testing::TempTree;

TEST(PosixListDirectory, SymbolicLinksAreFilesAndNeverFollowed) {
  TempTree tree;
  tree.Directory("real");
  std::filesystem::create_directory_symlink(tree.Root() / "real", tree.Root() / "to-real");
  std::filesystem::create_directory_symlink(".", tree.Root() / "loop");
  std::filesystem::create_symlink(tree.Root() / "nowhere", tree.Root() / "dangling");
  EXPECT_EQ(List(tree.Root(), EntryKind::Files),
            (std::vector<NativeString>{"dangling", "loop", "to-real"}));
  EXPECT_EQ(List(tree.Root(), EntryKind::Subdirectories), std::vector<NativeString>{"real"});
}

TEST(PosixListDirectory, NamesAreBytesAsStored) {
  TempTree tree;
  const std::string name = "bad-\xff\xfe-utf8";
  tree.File(name);
  EXPECT_EQ(List(tree.Root(), EntryKind::Files), std::vector<NativeString>{name});
}

TEST(PosixListDirectory, AnotherMountPointIsNotASubdirectory) {
  TempTree tree;
  tree.Directory("mounted");
  tree.Directory("plain");
  RecordMountPoints({"/", (tree.Root() / "mounted").native()});
  std::vector<NativeString> subdirectories = List(tree.Root(), EntryKind::Subdirectories);
  RecordMountPoints({});
  EXPECT_EQ(subdirectories, std::vector<NativeString>{"plain"});
}

}  // namespace
}  // namespace trovik::platform
