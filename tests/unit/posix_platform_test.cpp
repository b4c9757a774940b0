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
  auto table = std::make_shared<const MountTable>(
      std::vector<std::string>{"/", (tree.Root() / "mounted").native()});
  DirectoryNode root(tree.Root().native(), table);
  std::vector<NativeString> subdirectories = List(root, EntryKind::Subdirectories);
  EXPECT_EQ(subdirectories, std::vector<NativeString>{"plain"});
  // The table reaches the listing through the root, also below it, and nothing else has it.
  tree.Directory("plain/mounted-below");
  tree.Directory("plain/other");
  auto deeper = std::make_shared<const MountTable>(
      std::vector<std::string>{"/", (tree.Root() / "plain/mounted-below").native()});
  DirectoryNode deeperRoot(tree.Root().native(), deeper);
  Subdirectories children = ListSubdirectories(deeperRoot);
  ASSERT_EQ(children.Size(), 2u);
  DirectoryNode& plain = children[0].Name() == "plain" ? children[0] : children[1];
  EXPECT_EQ(List(plain, EntryKind::Subdirectories), std::vector<NativeString>{"other"});
  EXPECT_EQ(List(tree.Root() / "plain", EntryKind::Subdirectories),
            (std::vector<NativeString>{"mounted-below", "other"}));
}

}  // namespace
}  // namespace trovik::platform
