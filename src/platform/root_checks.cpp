/*
 * Sorts the root checks into walked, left out and failed without letting a slow one hold up the
 * rest. CheckRoots queues them all, then gives them one shared deadline. Those that answered go
 * through Outcome at once; the others become LateRoot objects, whose Await runs the same Outcome
 * later.
 */
#include "platform/root_checks.h"

#include <algorithm>
#include <utility>

namespace trovik::platform {

namespace {

enum class RootOutcome { Walked, LeftOut, Failed };

// Waits for a started check at most bound (counted from when its I/O thread began it).
RootOutcome Outcome(IoQueue& queue, const std::shared_ptr<RootCheck>& check,
                    std::chrono::milliseconds bound) {
  // Tested first: a check that timed out may still be running, so its results are not read.
  if (queue.Await(check, bound, nullptr) == IoOutcome::TimedOut) return RootOutcome::Failed;
  if (check->Failed())
    return check->NothingThere(check->Code()) ? RootOutcome::LeftOut : RootOutcome::Failed;
  return check->qualifies ? RootOutcome::Walked : RootOutcome::LeftOut;
}

// A root whose check had not answered when the walk started.
class LateRoot final : public LateDrive {
 public:
  LateRoot(IoQueue& queue, std::shared_ptr<RootNodes> nodes, std::shared_ptr<RootCheck> check,
           std::size_t index, std::chrono::milliseconds bound)
      : queue_(queue),
        nodes_(std::move(nodes)),
        check_(std::move(check)),
        index_(index),
        bound_(bound) {}
  // This object keeps owning the node. Null while Failed() is false means the root was left out,
  // by its check or by DetectLate.
  DirectoryNode* Await() override {
    RootOutcome outcome = Outcome(queue_, check_, bound_);
    failed_ = outcome == RootOutcome::Failed;
    if (outcome == RootOutcome::Walked) root_ = nodes_->DetectLate(index_);
    return root_.get();
  }
  bool Failed() const override { return failed_; }
  NativeView Path() const override { return check_->Path(); }

 private:
  IoQueue& queue_;
  const std::shared_ptr<RootNodes> nodes_;
  const std::shared_ptr<RootCheck> check_;
  const std::size_t index_;
  const std::chrono::milliseconds bound_;
  std::unique_ptr<DirectoryNode> root_;
  bool failed_ = false;
};

}  // namespace

DriveRoots CheckRoots(IoQueue& queue, std::shared_ptr<RootNodes> nodes,
                      const std::vector<std::shared_ptr<RootCheck>>& checks,
                      std::chrono::milliseconds bound, std::chrono::milliseconds atOnce) {
  for (const std::shared_ptr<RootCheck>& check : checks) queue.Start(check);
  // One deadline for the whole list, so waits do not add up; with atOnce 500 ms and bound 200 ms
  // it lies 200 ms ahead.
  auto start = std::chrono::steady_clock::now() + std::min(atOnce, bound);
  DriveRoots result;
  std::vector<std::size_t> qualified;
  for (std::size_t i = 0; i < checks.size(); ++i) {
    const std::shared_ptr<RootCheck>& check = checks[i];
    if (!CallDoneBy(check, start)) {
      // nodes is copied, not moved: later rounds and Detect still need it.
      result.late.push_back(std::make_unique<LateRoot>(queue, nodes, check, i, bound));
      continue;
    }
    RootOutcome outcome = Outcome(queue, check, bound);
    if (outcome == RootOutcome::Failed) result.failed.emplace_back(check->Path());
    // Ascending indexes keep the drive order Detect expects.
    if (outcome == RootOutcome::Walked) qualified.push_back(i);
  }
  nodes->Detect(qualified, result.roots);
  return result;
}

}  // namespace trovik::platform
