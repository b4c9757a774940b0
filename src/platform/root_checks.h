// The checks of the drives' roots, for both builds. Every candidate root's check starts at once,
// side by side on I/O threads; the walk starts after at most atOnce, with the roots whose check
// qualified by then, in drive order. A check still running then goes on beside the walk (a
// LateDrive), and its root is walked once it qualifies. A check that passes its bound, or fails
// with an error other than "nothing there", is one failed listing; one that answers that its
// root is not a directory, or that there is nothing there, leaves the root out silently.
// A build gives the candidates, how each is checked, and what a root that qualified becomes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "platform/directory.h"
#include "platform/drive_call.h"
#include "platform/drives.h"
#include "platform/io_queue.h"
#include "platform/native.h"

namespace trovik::platform {

// A check of one candidate root, run on an I/O thread: Run asks the system and sets qualifies,
// or records its failure (DriveCall::Fail).
class RootCheck : public DriveCall {
 public:
  // The root, as its line names it; fixed when made, so any thread may read it.
  virtual NativeView Path() const = 0;
  // Whether an error Run recorded says the drive has nothing to walk (no medium in it).
  virtual bool NothingThere(std::uint32_t code) const = 0;
  bool qualifies = false;  // written by Run
};

// What the roots that qualified become: nodes ready to be walked. Checks are named by their
// index in the list given to CheckRoots. Shared with the late drives, which outlive the choice.
class RootNodes {
 public:
  virtual ~RootNodes() = default;
  // The checks that qualified before the walk started, in drive order: their roots, added to
  // roots (a build may leave one out: a tree another root shows). Called once, before the walk.
  virtual void Detect(const std::vector<std::size_t>& qualified,
                      std::deque<DirectoryNode>& roots) = 0;
  // The root of a late check that qualified, or null to leave it out. Called once for each such
  // check, on the walk's threads, perhaps for several at once.
  virtual std::unique_ptr<DirectoryNode> DetectLate(std::size_t check) = 0;
};

// Starts checks (in drive order) on queue, each waited for at most bound, and returns the roots
// once those that answer within atOnce have answered: detected, failed, and late.
DriveRoots CheckRoots(IoQueue& queue, std::shared_ptr<RootNodes> nodes,
                      const std::vector<std::shared_ptr<RootCheck>>& checks,
                      std::chrono::milliseconds bound, std::chrono::milliseconds atOnce);

}  // namespace trovik::platform
