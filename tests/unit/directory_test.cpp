// The listing contract, the same for both builds.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/directory.h"
#include "platform/directory_identity.h"
#include "platform/system_error.h"
#include "temp_tree.h"
#include "utf8_text.h"

namespace trovik::platform {
namespace {

using testing::List;
using testing::TempTree;


TEST(FullPath, BuiltFromTheChainOfNamesAsTheListingJoinedThem) {
  struct Case {
    const char* root;
    std::vector<const char*> names;
    const char* expected;
  };
  const Case cases[] = {
      {"/", {}, "/"},
      {"/", {"pagefile.sys"}, "/pagefile.sys"},
      {"/home", {"me", "notes"}, "/home/me/notes"},
      {"/", {"a", "b", "name ending in a period."}, "/a/b/name ending in a period."},
      {"//server/share", {"dir"}, "//server/share/dir"},
  };
  for (const Case& c : cases) {
    // Each node is made from a reference to its parent, so the nodes are held by pointer: the
    // vector may move its elements as it grows, but the nodes keep their addresses.
    std::vector<std::unique_ptr<DirectoryNode>> chain;
    chain.push_back(std::make_unique<DirectoryNode>(P(c.root)));
    for (const char* name : c.names) {
      chain.push_back(std::make_unique<DirectoryNode>(*chain.back(), N(name)));
    }
    EXPECT_EQ(FullPath(*chain.back()), P(c.expected)) << c.expected;
    // Text already in the buffer must survive, as the path is appended and does not replace it.
    NativeString prefixed = N("x ");
    AppendFullPath(*chain.back(), prefixed);
    EXPECT_EQ(prefixed, N("x ") + P(c.expected));
    EXPECT_EQ(ChildPath(*chain.back(), N("f.txt")), JoinPath(P(c.expected), N("f.txt")));
  }
#ifdef _WIN32
  // The drive root brings its own trailing backslash, so joining a name to it must not add a
  // second one.
  DirectoryNode drive(L"C:\\");
  DirectoryNode windows(drive, L"Windows");
  EXPECT_EQ(FullPath(windows), L"C:\\Windows");
  EXPECT_EQ(ChildPath(drive, L"pagefile.sys"), L"C:\\pagefile.sys");
#endif
}

// The file inside sub must not show up in either list: a listing covers one level only. Names that
// begin with a dot are ordinary entries; just the directory's links to itself and its parent are
// left out.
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

// A path that does not exist and a path that names a plain file must both throw; neither may pass
// for an empty directory.
TEST(ListDirectory, OpenFailuresRaiseAndLeaveNothing) {
  TempTree tree;
  auto file = tree.File("plain.txt");
  for (const auto& path : {tree.Root() / "missing", file}) {
    DirectoryNode node(path.native());
    EXPECT_THROW(ListDirectory(node), SystemError);
  }
}

// Listings on many threads may learn the same directory's identity at once.
TEST(DirectoryIdentityCell, ConcurrentPublishersAgreeOnOneValue) {
  constexpr unsigned kThreads = 8;
  DirectoryIdentityCell cell;
  // Holds the threads back until all are started, so that their calls to Publish overlap as much
  // as possible.
  std::atomic<bool> go{false};
  std::vector<std::uint64_t> seen(kThreads);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      DirectoryIdentity mine;
      mine.known = true;
      // Thread i writes i + 1 both here and into every byte of fileId, so thread 2 publishes
      // volume 3 with bytes of 3. A value put together from two publishers would then disagree
      // with itself in the check below.
      mine.volume = i + 1;
      mine.fileId.fill(static_cast<std::uint8_t>(i + 1));
      cell.Publish(mine);
      // Get gives null while no value is ready, so each thread waits for one; it may turn out to
      // be another thread's.
      const DirectoryIdentity* published = nullptr;
      while ((published = cell.Get()) == nullptr) std::this_thread::yield();
      // The whole value of one publisher, never a mix.
      EXPECT_EQ(published->fileId[15], published->volume);
      // Each thread writes only its own slot, and the slots are read after the joins, so the
      // vector needs no lock.
      seen[i] = published->volume;
    });
  }
  go.store(true);
  for (auto& thread : threads) thread.join();
  for (std::uint64_t volume : seen) EXPECT_EQ(volume, seen[0]);

  // A copy carries the published value with it, while a newly made cell has none.
  DirectoryIdentityCell copy(cell);
  const DirectoryIdentity* copied = copy.Get();
  ASSERT_NE(copied, nullptr);
  EXPECT_EQ(copied->volume, seen[0]);
  EXPECT_EQ(DirectoryIdentityCell().Get(), nullptr);
}

}  // namespace
}  // namespace trovik::platform
