// Which subdirectories of a listing are other mounts' points. Known mount points are left out of
// the subdirectories by the mount table, so the walk of one root never enters another mount, and
// a mount is never touched; the open is what enforces the boundary (open_plan.h).
#pragma once

#include <cstddef>
#include <memory>

#include "platform/directory.h"
#include "platform/native.h"

namespace trovik::platform {

// Whether a mount point lies below node, so that its subdirectories are compared with the mount
// table; the listing asks before any child exists. Only the ancestors of a mount point look for
// their root's table.
bool MountsBelow(const DirectoryNode& node);

// The table and the directory's path with a separator, to which each child's name is appended.
// Owns its parts, so a listing on an I/O thread can use it after its caller has gone.
class MountFilter {
 public:
  // Only below a directory that has a mount point under it (NodeState::mountsBelow) is a child's
  // path formed at all.
  explicit MountFilter(const DirectoryNode& node);
  // Whether the subdirectory named name is another mount's point.
  bool IsMountPoint(const char* name);

 private:
  std::shared_ptr<const MountTable> mounts_;  // null: no mount point lies below the directory
  NativeString childPath_;
  std::size_t prefix_ = 0;
};

}  // namespace trovik::platform
