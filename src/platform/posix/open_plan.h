// Where a directory's open starts, and the open itself.
//
// Nothing in the tree can steer an open. Every directory is opened without following a link in
// any component (openat2 with RESOLVE_NO_SYMLINKS; where openat2 is missing, one component at a
// time with O_NOFOLLOW), and below its root without crossing into another mount
// (RESOLVE_NO_XDEV; in one open of a whole path, and in the fallback, the opened directory's
// mount against the root's or its ancestor's). A directory swapped for a link, or for another
// mount, after it was listed fails its listing like any open.
#pragma once

#include <string>

#include "platform/directory.h"
#include "platform/posix/posix.h"

namespace trovik::platform {

class DescriptorBudget;

// The start of one open: the nearest ancestor that kept a descriptor (pinned while the plan is
// on the caller's thread; a duplicate once it travels, since the ancestor's own may be closed
// once its children are done while a held open still resolves from it), or else the root's path;
// and the names below that start, joined.
class OpenPlan {
 public:
  // Plans node's open from what its ancestors keep in budget.
  OpenPlan(const DirectoryNode& node, DescriptorBudget& budget);
  OpenPlan(OpenPlan&& other) noexcept;
  OpenPlan& operator=(OpenPlan&&) = delete;
  ~OpenPlan() { Unpin(); }

  // Lets go of the pinned ancestor for a duplicate of its descriptor, so the plan may be carried
  // out on another thread, after its caller and the ancestor have gone.
  void Detach();
  // Opens the directory for reading: a descriptor, or -1 with errno set. Lets go of the start
  // once done, so that of the open's descriptors only the directory's stays.
  int Open();

 private:
  void Unpin();

  DescriptorBudget* budget_;
  const NodeState* pinned_ = nullptr;  // the ancestor whose kept descriptor base_ is
  int base_ = -1;                      // pinned (not owned) or duplicated (owned)
  ScopedFd owned_;
  int detachError_ = 0;   // the duplicate's, should Detach fail
  std::string rootPath_;  // when no ancestor keeps one
  std::string relative_;
};

// Whether this kernel opens with openat2 (5.6 and later, outside some sandboxes); asked once.
bool HasOpenat2();

}  // namespace trovik::platform
