// What only the POSIX port does: links are files, mounts are roots of their own, names are bytes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <thread>

#include "logging/logger.h"
#include "platform/directory.h"
#include "platform/system_error.h"
#include "platform/threads.h"
#include "rules/mount_table.h"
#include "temp_tree.h"
#include "walk/walk.h"

namespace trovik::platform {
namespace {

using testing::List;
using testing::TempTree;

// Only a thread running or ready to run (R) is on a processor: one waiting on a disk (D) is asleep
// in the system like one in a read (S), and the state is the one after the name's last ')'.
TEST(OnProcessor, OnlyStateRInTheStatIsOnAProcessor) {
  const struct {
    const char* stat;
    bool onProcessor;
  } cases[] = {
      {"41 (trovik) R 1 41 1 0", true},
      {"41 (trovik) D 1 41 1 0", false},
      {"41 (trovik) S 1 41 1 0", false},
      {"41 (a) R (b) S 1 41 1 0", false},  // a name that holds ") R"
      {"41 (a) D (b) R 1 41 1 0", true},
      {"41 (trovik", false},  // cut short
      {"41 (trovik)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(StatShowsOnProcessor(c.stat), c.onProcessor) << c.stat;
}

// A thread that computes is on a processor, one asleep in a read is not, and an ended one is not.
TEST(OnProcessor, TellsAComputingThreadFromOneAsleepInTheSystem) {
  ThreadAsk ask;  // POSIX asks the state: nothing is kept between asks
  EXPECT_TRUE(OnProcessor(CurrentThreadId(), ask));
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> spinner{0};
  std::thread spinning([&] {
    spinner = CurrentThreadId();
    while (!stop.load()) {
    }
  });
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  std::atomic<std::uint64_t> reader{0};
  std::thread reading([&] {
    reader = CurrentThreadId();
    char byte;
    EXPECT_EQ(read(pipeEnds[0], &byte, 1), 1);
  });
  while (spinner == 0 || reader == 0) std::this_thread::yield();
  // Each is seen as it is once it is there: the spinner may wait a moment on a page of its stack
  // while the other thread is made, the reader is asleep once it is in its read. A generous
  // while for a loaded machine.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool spinnerSeen = false;
  bool readerAsleep = false;
  while (!(spinnerSeen && readerAsleep) && std::chrono::steady_clock::now() < deadline) {
    spinnerSeen = spinnerSeen || OnProcessor(spinner, ask);
    readerAsleep = readerAsleep || !OnProcessor(reader, ask);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(spinnerSeen);
  EXPECT_TRUE(readerAsleep);
  ASSERT_EQ(write(pipeEnds[1], "x", 1), 1);
  reading.join();
  stop = true;
  spinning.join();
  EXPECT_FALSE(OnProcessor(reader, ask));  // ended
  close(pipeEnds[0]);
  close(pipeEnds[1]);
}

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
  Subdirectories children = ListDirectory(deeperRoot).subdirectories;
  ASSERT_EQ(children.Size(), 2u);
  DirectoryNode& plain = children[0].Name() == "plain" ? children[0] : children[1];
  EXPECT_EQ(List(plain, EntryKind::Subdirectories), std::vector<NativeString>{"other"});
  EXPECT_EQ(List(tree.Root() / "plain", EntryKind::Subdirectories),
            (std::vector<NativeString>{"mounted-below", "other"}));
}

// Names the listing would never give (it leaves . and .. out) still cannot take an open above the
// directory it resolves from: a node named ".." fails its listing instead of listing the parent.
TEST(PosixListDirectory, ANameThatClimbsFailsRatherThanLeavingItsBase) {
  TempTree tree;
  tree.Directory("base/inner");
  tree.File("outside");
  DirectoryNode root((tree.Root() / "base").native());
  DriveHealth* const noDrive = nullptr;
  DirectoryNode up(root, "..", noDrive);
  DirectoryNode inner(root, "inner", noDrive);
  DirectoryNode back(inner, "..", noDrive);
  DirectoryNode backAndUp(back, "..", noDrive);  // inner/../..
  EXPECT_THROW(ListDirectory(up), SystemError);
  EXPECT_THROW(ListDirectory(backAndUp), SystemError);
}

std::size_t OpenDescriptors() {
  auto entries = std::filesystem::directory_iterator("/proc/self/fd");
  return static_cast<std::size_t>(std::distance(entries, std::filesystem::directory_iterator()));
}

// What the subdirectory listings keep open for the children is closed once they are walked.
TEST(PosixListDirectory, AWalkClosesEveryDescriptorItKept) {
  TempTree tree;
  std::string chain = "chain";
  for (int depth = 0; depth < 100; ++depth) chain += "/c";
  tree.File(chain + "/leaf");
  for (int i = 0; i < 50; ++i) tree.File("wide/w" + std::to_string(i) + "/inner/f");
  auto walk = [&] {
    ScanState state;
    state.pattern = regex::Pattern::Compile("^leaf$");
    DirectoryNode root(tree.Root().native());
    ProcessDirectory(root, state);
    EXPECT_EQ(state.errorCount.load(), 0u);
    EXPECT_EQ(state.filesProcessed.Load(), 51u);
  };
  Logger::SetRateLimitEnabled(true);  // a short log, as during a real walk
  walk();                             // the pool's threads and the logger are made on first use
  std::size_t before = OpenDescriptors();
  walk();
  EXPECT_EQ(OpenDescriptors(), before);
  Logger::SetRateLimitEnabled(false);
}

}  // namespace
}  // namespace trovik::platform
