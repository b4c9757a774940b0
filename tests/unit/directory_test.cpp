// The listing contract, the same for both builds.
#include <gtest/gtest.h>

#include "platform/directory.h"
#include "platform/system_error.h"
#include "temp_tree.h"

namespace trovik::platform {
namespace {

using testing::List;
using testing::TempTree;

NativeString N(const char* text) { return NativeString(text, text + std::char_traits<char>::length(text)); }

TEST(ListDirectory, SplitsFilesFromSubdirectoriesWithoutDotEntries) {
  TempTree tree;
  tree.File("a.txt");
  tree.File(".hidden");
  tree.File("archive.tar.gz");
  tree.Directory("sub");
  tree.Directory(".git");
  tree.File("sub/inner.txt");
  EXPECT_EQ(List(tree.Root(), EntryKind::Files),
            (std::vector<NativeString>{N(".hidden"), N("a.txt"), N("archive.tar.gz")}));
  EXPECT_EQ(List(tree.Root(), EntryKind::Subdirectories),
            (std::vector<NativeString>{N(".git"), N("sub")}));
}

TEST(ListDirectory, EmptyDirectoryListsNothing) {
  TempTree tree;
  EXPECT_TRUE(List(tree.Root(), EntryKind::Files).empty());
  EXPECT_TRUE(List(tree.Root(), EntryKind::Subdirectories).empty());
}

TEST(ListDirectory, ManyEntriesAreAllListed) {
  // More names than one read of the system's buffer holds.
  TempTree tree;
  for (int i = 0; i < 3000; ++i) tree.File("file-with-a-longish-name-" + std::to_string(i));
  EXPECT_EQ(List(tree.Root(), EntryKind::Files).size(), 3000u);
}

TEST(ListDirectory, OpenFailuresRaiseAndLeaveNothing) {
  TempTree tree;
  auto file = tree.File("plain.txt");
  for (const auto& path : {tree.Root() / "missing", file}) {
    DirectoryNode node;
    node.name = path.native();
    DirectoryListing listing;
    listing.Add(N("stale"), false);
    EXPECT_THROW(ListDirectory(node, EntryKind::Files, listing), SystemError);
    EXPECT_EQ(listing.Size(), 0u);
  }
}

}  // namespace
}  // namespace trovik::platform
