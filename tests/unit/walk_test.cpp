// The walk on a fake tree (counts, matches, and where failures are counted), and on a real one.
#include "walk/walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "fake_directory.h"
#include "logging/logger.h"
#include "platform/io_queue.h"
#include "platform/threads.h"
#include "temp_tree.h"
#include "utf8_text.h"

namespace trovik {
namespace {

struct WalkResult {
  std::uint64_t files;
  std::uint64_t errors;
  std::vector<NativeString> matches;
};

// Walks root with lister (null: the system's listing).
WalkResult Walk(const platform::DirectoryLister* lister, const std::string& pattern,
                const NativeString& root) {
  ScanState state;
  if (lister != nullptr) state.lister = lister;
  state.pattern = regex::Pattern::Compile(N(pattern));
  platform::DirectoryNode node(root);
  WalkRoot(node, state);
  WalkResult result{state.filesProcessed.Load(), state.errorCount.load(), {}};
  state.matches.ForEach(
      [&](const FileEntry& entry) { result.matches.push_back(entry.FullPath()); });
  std::sort(result.matches.begin(), result.matches.end());
  return result;
}

class WalkTest : public ::testing::Test {
 protected:
  // Rebuilds the tree from nothing, because WhereFailuresAreCounted also calls this between its
  // cases. The tree holds five files in four directories, three of them ending in .txt.
  void SetUp() override {
    Logger::SetRateLimitEnabled(true);  // keeps the test's output short, as during a real walk
    fake_.tree.clear();
    fake_.tree[P("/")] = {{N("pagefile.sys"), N("a.txt")}, {N("docs"), N("empty")}};
    fake_.tree[P("/docs")] = {{N("b.txt"), N("archive.tar.gz")}, {N("deep")}};
    fake_.tree[P("/docs/deep")] = {{N("c.txt")}, {}};
    fake_.tree[P("/empty")] = {};
    // Drops listings recorded so far, so that a test sees those of its own walk.
    fake_.TakeListings();
  }
  // The rate limit is a setting of Logger as a whole, so it would carry over into later tests.
  void TearDown() override { Logger::SetRateLimitEnabled(false); }

  // Hides the free function of the same name, hence the qualified call.
  WalkResult Walk(const std::string& pattern) { return trovik::Walk(&fake_, pattern, P("/")); }

  testing::FakeLister fake_;
};

// Each walk on the same trees: the nested one, and the one of a drive that may hold a call (its
// listings in flight on I/O threads, four at most, so that some wait for a turn).
class BothWalksTest : public WalkTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    WalkTest::SetUp();
    fake_.drive = GetParam() ? &drive_ : nullptr;
  }

  platform::DriveHealth drive_{std::chrono::milliseconds(30000), true, 4};
};

INSTANTIATE_TEST_SUITE_P(Walks, BothWalksTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& walk) {
                           return walk.param ? "OnADriveThatMayHold" : "Nested";
                         });

TEST_P(BothWalksTest, CountsEveryFileAndCollectsEveryMatchWithItsFullPath) {
  WalkResult result = Walk("\\.txt$");
  EXPECT_EQ(result.files, 5u);
  EXPECT_EQ(result.errors, 0u);
  EXPECT_EQ(result.matches,
            (std::vector<NativeString>{P("/a.txt"), P("/docs/b.txt"), P("/docs/deep/c.txt")}));
  EXPECT_EQ(Walk("^pagefile\\.sys$").matches, std::vector<NativeString>{P("/pagefile.sys")});
  EXPECT_EQ(Walk("^archive\\.tar\\.gz$").matches,
            std::vector<NativeString>{P("/docs/archive.tar.gz")});
  EXPECT_TRUE(Walk("^docs$").matches.empty());  // directories are never matched
}

TEST_P(BothWalksTest, WhereFailuresAreCounted) {
  struct Case {
    const char* name;
    void (*arrange)(std::map<NativeString, testing::FakeDirectory>& tree);
    std::uint64_t files;
    std::uint64_t errors;
    std::vector<std::string> matches;
  };
  const Case cases[] = {
      {"a directory that cannot be opened fails both actions, nothing below is visited",
       [](auto& tree) { tree[P("/docs")].failOpen = true; },
       2,
       2,
       {"/a.txt"}},
      {"a read failing part-way fails both actions and keeps nothing it read",
       [](auto& tree) { tree[P("/docs")].failReading = true; },
       2,
       2,
       {"/a.txt"}},
      {"a vanished directory fails like any open",
       [](auto& tree) { tree.erase(P("/docs/deep")); },
       4,
       2,
       {"/a.txt", "/docs/b.txt"}},
      {"a failing root still ends the walk normally",
       [](auto& tree) { tree[P("/")].failOpen = true; },
       0,
       2,
       {}},
  };
  for (const Case& c : cases) {
    SetUp();
    c.arrange(fake_.tree);
    WalkResult result = Walk("\\.txt$");
    EXPECT_EQ(result.files, c.files) << c.name;
    EXPECT_EQ(result.errors, c.errors) << c.name;
    std::vector<NativeString> expected;
    for (const std::string& path : c.matches) expected.push_back(P(path));
    EXPECT_EQ(result.matches, expected) << c.name;
  }
}

TEST_P(BothWalksTest, AFileWhoseMatchCannotBeDecidedFailsAloneAndItsSiblingsAreExamined) {
  testing::FakeDirectory& root = fake_.tree[P("/")];
  root.files.clear();
  for (int i = 0; i < 300; ++i) root.files.push_back(N("keep-" + std::to_string(i) + ".txt"));
  // Backtracks far beyond the pattern's own match limit.
  root.files.insert(root.files.begin() + 150, N(std::string(30, 'a')));
  WalkResult result = Walk("(*LIMIT_MATCH=1000)^(a|a)*b|^keep");
  EXPECT_EQ(result.files, 304u);  // the 301 above and the three below /docs
  EXPECT_EQ(result.errors, 1u);
  // Every keep-N.txt, and /docs/b.txt, which ^(a|a)*b matches at once.
  EXPECT_EQ(result.matches.size(), 301u);
  EXPECT_EQ(std::count_if(result.matches.begin(), result.matches.end(),
                          [](const NativeString& m) { return m.find(N("keep-")) != m.npos; }),
            300);
}

// The lines a walk writes, without their stamps, in the order written.
class CapturedLines final : public Logger::Sink {
 public:
  // SetSink hands back the sink it replaces, which the destructor reinstalls. The object must
  // therefore outlive the walk it listens to.
  CapturedLines() : previous_(Logger::SetSink(this)) {}
  ~CapturedLines() { Logger::SetSink(previous_); }
  void WriteLine(Logger::Level, NativeView line) override {
    // The walk's threads may write at the same time, and the vector needs one writer at a time.
    std::lock_guard guard(lock_);
    // The stamp ends at the first space. Without a space, npos + 1 wraps to 0 and the whole line
    // is kept.
    NativeView text = line.substr(line.find(TROVIK_NATIVE(' ')) + 1);
    lines_.emplace_back(text.substr(0, text.size() - kLineEnd.size()));
  }
  void Write(NativeView text) override { lines_.emplace_back(text); }
  bool IsTerminal() const override { return false; }
  std::vector<NativeString> Lines() const { return lines_; }

 private:
  Logger::Sink* previous_;
  std::mutex lock_;
  std::vector<NativeString> lines_;
};

TEST_P(BothWalksTest, FailedListingsAndMatchesAreReportedWithTheirFullPaths) {
  Logger::SetRateLimitEnabled(false);
  fake_.tree[P("/docs")].failOpen = true;
  std::vector<NativeString> reported;
  {
    CapturedLines captured;
    Walk("^a\\.txt$");
    for (const NativeString& line : captured.Lines()) {
      if (line.find(TROVIK_NATIVE("[TRACE]")) != 0) reported.push_back(line);
    }
  }
  std::sort(reported.begin(), reported.end());
  const std::vector<NativeString> expected = {
      N("[ERROR] ProcessDirectory: ERR_NO_ACCESS ") + P("/docs"),
      N("[ERROR] ProcessDirectory: ERR_NO_ACCESS ") + P("/docs"),
      N("[INFO] ProcessFile: Found match @ ") + P("/a.txt") + N("!")};
  EXPECT_EQ(reported, expected);
}

TEST_P(BothWalksTest, ExactUnderConcurrencyOnAWideAndDeepTree) {
  fake_.tree.clear();
  std::uint64_t files = 0;
  std::size_t matches = 0;
  // 40 folders of 40 folders, each with 60 files, and a chain of 2,000 below one of them.
  fake_.tree[P("/")] = {};
  for (int a = 0; a < 40; ++a) {
    NativeString top = P("/t" + std::to_string(a));
    fake_.tree[P("/")].subdirectories.push_back(N("t" + std::to_string(a)));
    fake_.tree[top] = {};
    for (int b = 0; b < 40; ++b) {
      NativeString inner = top + kPathSeparator + N("u" + std::to_string(b));
      fake_.tree[top].subdirectories.push_back(N("u" + std::to_string(b)));
      testing::FakeDirectory& directory = fake_.tree[inner];
      for (int f = 0; f < 60; ++f) {
        directory.files.push_back(N("f" + std::to_string(f) + (f % 7 == 0 ? ".hit" : ".miss")));
        ++files;
        if (f % 7 == 0) ++matches;
      }
    }
  }
  NativeString chain = P("/t0");
  for (int depth = 0; depth < 2000; ++depth) {
    fake_.tree[chain].subdirectories.push_back(N("c"));
    chain += kPathSeparator + N("c");
    fake_.tree[chain] = {{N("leaf.hit")}, {}};
    ++files;
    ++matches;
  }
  for (int run = 0; run < 5; ++run) {
    WalkResult result = Walk("\\.hit$");
    ASSERT_EQ(result.files, files);
    ASSERT_EQ(result.errors, 0u);
    ASSERT_EQ(result.matches.size(), matches);
    ASSERT_EQ(std::adjacent_find(result.matches.begin(), result.matches.end()),
              result.matches.end());
  }
}

// On a drive that may hold a call, a listing held past the drive's bound fails, counted like any
// other, and so does every listing still waiting for a turn then; the walk ends with every answer
// that came, and the held call, let go later, touches nothing of the walk.
TEST_F(WalkTest, OnADriveThatMayHoldAListingHeldPastTheBoundFails) {
  struct Case {
    std::size_t mostInFlight;
    std::uint64_t files;
    std::uint64_t errors;
  };
  // One turn: /empty waits for the turn /docs holds, and fails with it.
  for (Case c : {Case{4, 2, 2}, Case{1, 2, 4}}) {
    testing::FakeLister lister;
    lister.tree = fake_.tree;
    lister.tree[P("/docs")].held = true;
    platform::DriveHealth drive(std::chrono::milliseconds(300), true, c.mostInFlight);
    lister.drive = &drive;
    auto started = std::chrono::steady_clock::now();
    WalkResult result = trovik::Walk(&lister, "\\.txt$", P("/"));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
    EXPECT_TRUE(drive.Stuck());
    EXPECT_EQ(result.files, c.files) << c.mostInFlight;
    EXPECT_EQ(result.errors, c.errors) << c.mostInFlight;
    EXPECT_EQ(result.matches, std::vector<NativeString>{P("/a.txt")});
    lister.Release();
    // The held call ends on its I/O thread now; the sanitizer builds see what it touches.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// A chain is walked one level after another on the thread that reached its top: no level takes
// stack of its own or goes to another thread, however deep the chain, and what a match names is
// still there when the list is written.
TEST_F(WalkTest, AChainTakesNoStackPerLevelAndStaysOnOneThread) {
  struct Call {
    std::thread::id thread;
    std::size_t stack;
  };
  class Recording final : public platform::DirectoryLister {
   public:
    explicit Recording(const testing::FakeLister& inner) : inner_(inner) {}
    platform::DirectoryContents List(platform::DirectoryNode& directory) const override {
      calls.push_back({std::this_thread::get_id(), platform::RemainingStack()});
      return inner_.List(directory);
    }
    mutable std::vector<Call> calls;  // one thread lists a chain: no lock

   private:
    const testing::FakeLister& inner_;
  };
  fake_.tree.clear();
  NativeString path = P("/");
  std::vector<NativeString> expected;
  const int kLevels = 3000;
  for (int depth = 0; depth < kLevels; ++depth) {
    NativeString below = path;
    below.append(SeparatorAfter(path));
    fake_.tree[path] = {{}, {N("c")}};
    if (depth % 1000 == 999) {
      fake_.tree[path].files.push_back(N("hit.txt"));
      expected.push_back(below + N("hit.txt"));
    }
    path = below + N("c");
  }
  fake_.tree[path] = {{N("bottom.txt")}, {}};
  expected.push_back(path + kPathSeparator + N("bottom.txt"));
  std::sort(expected.begin(), expected.end());
  Recording recording(fake_);
  WalkResult result = trovik::Walk(&recording, "\\.txt$", P("/"));
  EXPECT_EQ(result.files, 4u);
  EXPECT_EQ(result.errors, 0u);
  EXPECT_EQ(result.matches, expected);
  ASSERT_EQ(recording.calls.size(), static_cast<std::size_t>(kLevels) + 1);
  for (const Call& call : recording.calls) {
    ASSERT_EQ(call.thread, recording.calls.front().thread);
    // A nested walk takes about 0.75 KiB a level: 3,000 levels would take 2 MiB.
    ASSERT_GT(call.stack + 4096, recording.calls.front().stack);
  }
}

// Matches kept from many threads at once come back once each, whole, whatever their length:
// names of every length from empty to far past a block cross the blocks' ends at every offset.
TEST(MatchList, EveryMatchOfEveryThreadComesBackOnceAndWhole) {
  platform::DirectoryNode directories[2] = {platform::DirectoryNode(P("/a")),
                                            platform::DirectoryNode(P("/b"))};
  MatchList list;
  std::vector<NativeString> expected;
  const int kThreads = 6;
  const int kEach = 5000;
  auto name = [](int thread, int i) {
    int length = i == 7 ? 70'000 : i % 263;
    return NativeString(static_cast<std::size_t>(length), static_cast<NativeChar>('a' + thread)) +
           N("-" + std::to_string(i));
  };
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      expected.push_back((t % 2 == 0 ? P("/a") : P("/b")) + kPathSeparator + name(t, i));
    }
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) list.Add(directories[t % 2], name(t, i));
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<NativeString> found;
  list.ForEach([&](const FileEntry& entry) { found.push_back(entry.FullPath()); });
  std::sort(found.begin(), found.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(list.Size(), expected.size());
  EXPECT_TRUE(found == expected);
}

// The system's listing under the walk: a tree with wide and deep parts, walked a few times so
// that many threads list, keep and let go of directories at once (the tsan build runs this).
TEST(RealWalk, CountsAndMatchesEveryFileOfATemporaryTree) {
  testing::TempTree tree;
  std::uint64_t files = 0;
  std::vector<NativeString> expected;
  auto file = [&](const std::string& relative) {
    expected.push_back(tree.File(relative).make_preferred().native());
    ++files;
  };
  for (int a = 0; a < 12; ++a) {
    for (int b = 0; b < 6; ++b) {
      std::string folder = "w" + std::to_string(a) + "/v" + std::to_string(b);
      file(folder + "/hit-" + std::to_string(b) + ".pdf");
      for (int f = 0; f < 10; ++f) tree.File(folder + "/miss-" + std::to_string(f) + ".txt");
      files += 10;
    }
  }
  tree.Directory("empty/inner");
  // Beyond one read's buffer, with a hit on either side of where the reads part.
  for (int f = 0; f < 2500; ++f) {
    std::string name = "big/a-folder-beyond-one-buffer-" + std::to_string(f);
    if (f % 500 == 0) {
      file(name + ".pdf");
    } else {
      tree.File(name + ".txt");
      ++files;
    }
  }
  std::string chain = "chain";
  for (int depth = 0; depth < 80; ++depth) {
    chain += "/c";
    if (depth % 10 == 9) file(chain + "/leaf.pdf");
  }
  std::sort(expected.begin(), expected.end());
  Logger::SetRateLimitEnabled(true);
  for (int run = 0; run < 3; ++run) {
    WalkResult result = Walk(nullptr, "\\.pdf$", tree.Root().native());
    EXPECT_EQ(result.files, files);
    EXPECT_EQ(result.errors, 0u);
    EXPECT_EQ(result.matches, expected);
  }
  Logger::SetRateLimitEnabled(false);
}

#ifndef _WIN32
// Each level of a chain lets go of its parent's descriptor once it is open itself, so a chain
// holds a few descriptors however deep it is, rather than one per level until its end.
TEST(RealWalk, AChainHoldsAFewDescriptorsNotOnePerLevel) {
  class CountingOpen final : public platform::DirectoryLister {
   public:
    platform::DirectoryContents List(platform::DirectoryNode& directory) const override {
      platform::DirectoryContents contents = platform::SystemLister().List(directory);
      int open = 0;
      for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++open;
      }
      most = std::max(most, open);
      return contents;
    }
    mutable int most = 0;  // one thread lists a chain: no lock
  };
  testing::TempTree tree;
  std::string chain = "chain";
  for (int depth = 0; depth < 300; ++depth) chain += "/c";
  tree.File(chain + "/bottom.txt");
  CountingOpen counting;
  int before = 0;
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++before;
  }
  WalkResult result = Walk(&counting, "^bottom\\.txt$", tree.Root().native());
  EXPECT_EQ(result.matches.size(), 1u);
  EXPECT_LT(counting.most, before + 16);
}
#endif

}  // namespace
}  // namespace trovik
