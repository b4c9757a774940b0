// The POSIX descriptor budget, given its limits: the listings of a deep chain never hold more
// than the units nor keep more than the slots, the kept descriptors follow the deep end of the
// chain, a drive that hangs keeps no more than its share and never makes the others wait (down to
// the lowest limits, where a call its caller left keeps one unit), and a kept descriptor is never
// closed under an open that resolves from it.
#include "platform/posix/descriptor_budget.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "platform/io_queue.h"

namespace trovik::platform {
namespace {

using std::chrono::steady_clock;

std::size_t OpenDescriptors() {
  auto entries = std::filesystem::directory_iterator("/proc/self/fd");
  return static_cast<std::size_t>(std::distance(entries, std::filesystem::directory_iterator()));
}

// Levels up from node to the nearest ancestor that keeps a descriptor; 0 when none does.
int LevelsToKept(DescriptorBudget& budget, const DirectoryNode& node) {
  int levels = 1;
  for (const DirectoryNode* n = node.Parent(); n != nullptr; n = n->Parent(), ++levels) {
    if (budget.Pin(n->State()) >= 0) {
      budget.Unpin(n->State());
      return levels;
    }
  }
  return 0;
}

// A descriptor for a listing: what the open of a directory gives.
ScopedFd OpenSomething() { return ScopedFd(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)); }

TEST(DescriptorBudget, AChainKeepsWithinItsLimitsAndTheKeptFollowItsDeepEnd) {
  const struct {
    int free;   // descriptors the process has beyond those it holds
    int depth;  // of the chain
    bool hung;  // a drive that hangs holds its share of listings beside the walk
  } cases[] = {
      {4, 40, false},  // no slots: every listing opens from the root's path
      {4, 40, true},  {5, 40, true},  {8, 40, true},    {10, 40, true},  {16, 3, false},
      {16, 40, true}, {64, 20, true}, {64, 200, false}, {64, 200, true}, {1024, 300, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("free " + std::to_string(c.free) + ", depth " + std::to_string(c.depth) +
                 (c.hung ? ", beside a hung drive" : ""));
    const std::size_t openBefore = OpenDescriptors();
    DescriptorBudget budget(DescriptorLimits::ForFree(c.free));
    const DescriptorLimits& limits = budget.Limits();
    DriveHealth hung;
    std::vector<HeldUnits> held;  // what the hung drive's calls keep for as long as they hang
    if (c.hung) {
      hung.MarkStuck();
      for (std::size_t i = 0; i < budget.MostListingsPerDrive(kMostCallsPerDrive); ++i) {
        // As a listing's call on the drive does, once its caller has left it.
        held.emplace_back(budget, steady_clock::now(), nullptr);
        held.back().SetPassingApart();
        held.back().GiveBackPassing();
      }
      // A listing on the stuck drive, with every unit taken, leaves at once.
      const int rest = budget.FreeUnits();
      ASSERT_TRUE(budget.Take(rest, steady_clock::now(), nullptr));
      auto asked = steady_clock::now();
      HeldUnits onStuck(budget, steady_clock::now() + std::chrono::seconds(30), &hung);
      EXPECT_EQ(onStuck.Held(), 0);
      EXPECT_LT(steady_clock::now() - asked, std::chrono::milliseconds(1000));
      budget.Give(rest);
    }
    const int hungUnits = limits.units - budget.FreeUnits();
    std::deque<DirectoryNode> chain;
    std::vector<HeldForChildren> keptFor;
    chain.emplace_back(NativeView("/"));
    int mostHeld = 0;
    for (int level = 0; level < c.depth; ++level) {
      DirectoryNode& node = chain.back();
      // The healthy walk never waits: what it needs is free at once.
      HeldUnits units(budget, steady_clock::now(), nullptr);
      ASSERT_EQ(units.Held(), limits.PerOpen());
      mostHeld = std::max(mostHeld, limits.units - budget.FreeUnits() - hungUnits);
      if (level > 0 && limits.window > 0) {
        EXPECT_LE(LevelsToKept(budget, node), limits.window + 1);
      }
      units.KeepOne();
      UnitFd fd(OpenSomething(), units);
      keptFor.emplace_back();
      if (budget.Keep(node, fd.Get())) {
        fd.Release();
        keptFor.back() = HeldForChildren(node.State(), budget);
      }
      EXPECT_LE(budget.Kept(), limits.slots);
      chain.emplace_back(node, NativeView("d"));
    }
    EXPECT_LE(mostHeld, limits.units - hungUnits);
    // Once the slots are spent a directory takes over a slot some levels up, so the deep end
    // opens from a near ancestor, not from the root by an ever longer path.
    const int toKept = LevelsToKept(budget, chain.back());
    if (limits.window > 0) {
      EXPECT_EQ(toKept, 1);
    } else if (limits.slots == 0) {
      EXPECT_EQ(toKept, 0);
    } else {
      EXPECT_EQ(toKept, static_cast<int>(chain.size()) - 1);  // the root's
    }
    while (!keptFor.empty()) keptFor.pop_back();  // the children done, deepest first
    held.clear();
    EXPECT_EQ(budget.Kept(), 0);
    EXPECT_EQ(budget.FreeUnits(), limits.units);
    EXPECT_EQ(OpenDescriptors(), openBefore);
  }
}

// An open resolving from a kept descriptor pins it: retired meanwhile (its directory's children
// done, or its slot taken over), it stays open until the open lets go, and no new open pins it.
TEST(DescriptorBudget, ADescriptorRetiredWhilePinnedIsClosedByItsLastUser) {
  DescriptorBudget budget(DescriptorLimits::ForFree(64));
  DirectoryNode root(NativeView("/"));
  HeldUnits units(budget, steady_clock::now(), nullptr);
  UnitFd opened(OpenSomething(), units);
  const int fd = opened.Get();
  ASSERT_TRUE(budget.Keep(root, fd));
  opened.Release();
  units = HeldUnits();
  ASSERT_EQ(budget.Pin(root.State()), fd);
  ASSERT_EQ(budget.Pin(root.State()), fd);
  EXPECT_TRUE(budget.Retire(root.State()));
  EXPECT_FALSE(budget.Retire(root.State()));
  EXPECT_EQ(budget.Pin(root.State()), -1);
  budget.Unpin(root.State());
  EXPECT_NE(fcntl(fd, F_GETFD), -1);  // one user left
  budget.Unpin(root.State());
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(budget.Kept(), 0);
  EXPECT_EQ(budget.FreeUnits(), budget.Limits().units);
}

}  // namespace
}  // namespace trovik::platform
