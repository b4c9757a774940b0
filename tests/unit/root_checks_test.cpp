// The choice of roots from their checks, in both builds: through fake checks that answer at
// once, late, never, or with an error, what the run detects before its walk, what counts as a
// failed listing, and what the walk meets as the late checks answer.
#include "platform/root_checks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace trovik::platform {
namespace {

using std::chrono::milliseconds;

// Bounds every wait of a fake check; a working choice needs none of it.
constexpr auto kHangGuard = std::chrono::seconds(30);

std::string Narrow(NativeView text) {
  std::string narrow;
  for (NativeChar c : text) narrow += static_cast<char>(c);
  return narrow;
}

enum class When {
  AtOnce,
  AfterNext,  // a while after the next drive's check has answered, before the walk starts
  Late,       // once the walk has started
  Never,      // not within the bound
};
enum class Answer { Directory, NotDirectory, NoMedium, Error };

constexpr std::uint32_t kNoMedium = 123;
constexpr std::uint32_t kGone = 456;

// What the fake drives of one case have done, shared with their checks, which may outlive the
// case on their I/O threads.
struct Drives {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<bool> answered;
  bool walkStarted = false;
  bool caseOver = false;

  template <class Predicate>
  void WaitFor(Predicate ready) {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait_for(hold, kHangGuard, [&] { return ready() || caseOver; });
  }
  void Set(bool Drives::*flag) {
    std::lock_guard<std::mutex> hold(lock);
    this->*flag = true;
    changed.notify_all();
  }
};

class FakeCheck final : public RootCheck {
 public:
  FakeCheck(std::shared_ptr<Drives> drives, std::size_t index, const char* name, When when,
            Answer answer)
      : drives_(std::move(drives)),
        index_(index),
        name_(name, name + 2),
        when_(when),
        answer_(answer) {}
  void Run() override {
    Drives& drives = *drives_;
    if (when_ == When::AfterNext) {
      drives.WaitFor([&] { return drives.answered[index_ + 1]; });
      // Long enough after the next one for any waiter to see that one done first.
      std::this_thread::sleep_for(milliseconds(100));
    }
    if (when_ == When::Late) drives.WaitFor([&] { return drives.walkStarted; });
    if (when_ == When::Never) drives.WaitFor([] { return false; });
    if (answer_ == Answer::NoMedium) Fail(kNoMedium, "cannot check ");
    if (answer_ == Answer::Error) Fail(kGone, "cannot check ");
    qualifies = answer_ == Answer::Directory;
    std::lock_guard<std::mutex> hold(drives.lock);
    drives.answered[index_] = true;
    drives.changed.notify_all();
  }
  NativeView Path() const override { return name_; }
  bool NothingThere(std::uint32_t code) const override { return code == kNoMedium; }

 private:
  const std::shared_ptr<Drives> drives_;
  const std::size_t index_;
  const NativeString name_;
  const When when_;
  const Answer answer_;
};

// Each root that qualifies becomes a node of its check's name.
class FakeNodes final : public RootNodes {
 public:
  explicit FakeNodes(std::vector<std::shared_ptr<RootCheck>> checks) : checks_(std::move(checks)) {}
  void Detect(const std::vector<std::size_t>& qualified,
              std::deque<DirectoryNode>& roots) override {
    for (std::size_t check : qualified) roots.emplace_back(checks_[check]->Path());
  }
  std::unique_ptr<DirectoryNode> DetectLate(std::size_t check) override {
    return std::make_unique<DirectoryNode>(checks_[check]->Path());
  }

 private:
  const std::vector<std::shared_ptr<RootCheck>> checks_;
};

struct Drive {
  const char* name;  // two letters
  When when;
  Answer answer;
};

// The run's lines, in the order it writes them: the detected roots, the failed ones, then, once
// the walk has started, what each late check came to, in drive order.
std::vector<std::string> Choose(const std::vector<Drive>& drives) {
  constexpr milliseconds kBound{3000};
  constexpr milliseconds kAtOnce{1000};
  auto state = std::make_shared<Drives>();
  state->answered.assign(drives.size() + 1, false);
  std::vector<std::shared_ptr<RootCheck>> checks;
  for (const Drive& drive : drives) {
    checks.push_back(
        std::make_shared<FakeCheck>(state, checks.size(), drive.name, drive.when, drive.answer));
  }
  std::vector<std::string> lines;
  IoQueue queue;
  {
    DriveRoots roots =
        CheckRoots(queue, std::make_shared<FakeNodes>(checks), checks, kBound, kAtOnce);
    for (const DirectoryNode& root : roots.roots)
      lines.push_back("detected " + Narrow(root.Name()));
    for (const NativeString& root : roots.failed) lines.push_back("failed " + Narrow(root));
    lines.push_back("walk");
    state->Set(&Drives::walkStarted);
    for (const auto& late : roots.late) {
      if (DirectoryNode* root = late->Await()) {
        EXPECT_EQ(root->Name(), late->Path());
        lines.push_back("detected " + Narrow(root->Name()));
      } else if (late->Failed()) {
        lines.push_back("failed " + Narrow(late->Path()));
      }
    }
  }
  state->Set(&Drives::caseOver);  // lets a silent check go before its queue does
  return lines;
}

TEST(RootChecks, RootsAreDetectedInDriveOrderAndLateOnesWhenTheyAnswer) {
  using W = When;
  using A = Answer;
  struct Case {
    const char* what;
    std::vector<Drive> drives;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"those that answer at once, in drive order, whatever order they answer in",
       {{"C:", W::AfterNext, A::Directory},
        {"D:", W::AtOnce, A::Directory},
        {"E:", W::AtOnce, A::NotDirectory},
        {"F:", W::AtOnce, A::Directory}},
       {"detected C:", "detected D:", "detected F:", "walk"}},
      {"a late one is walked once it answers, after the others have started",
       {{"C:", W::AtOnce, A::Directory},
        {"D:", W::Late, A::Directory},
        {"E:", W::AtOnce, A::Directory}},
       {"detected C:", "detected E:", "walk", "detected D:"}},
      {"a silent one is one failed listing once its bound has passed, and nothing more",
       {{"C:", W::AtOnce, A::Directory},
        {"D:", W::Never, A::Directory},
        {"E:", W::AtOnce, A::Directory}},
       {"detected C:", "detected E:", "walk", "failed D:"}},
      {"no medium, or not a directory, is left out silently, at once or late",
       {{"C:", W::AtOnce, A::NoMedium},
        {"D:", W::Late, A::NoMedium},
        {"E:", W::Late, A::NotDirectory},
        {"F:", W::AtOnce, A::Directory}},
       {"detected F:", "walk"}},
      {"any other error is one failed listing, at once or late",
       {{"C:", W::AtOnce, A::Error}, {"D:", W::Late, A::Error}, {"E:", W::AtOnce, A::Directory}},
       {"detected E:", "failed C:", "walk", "failed D:"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Choose(c.drives), c.lines);
  }
}

}  // namespace
}  // namespace trovik::platform
