/*
 * Matches a listing's subdirectories by full path against the mount table held by the root,
 * skipping branches whose parent already found no mount below.
 */
#include "platform/posix/mount_filter.h"

#include "rules/mount_table.h"

namespace trovik::platform {

namespace {

// The mount table node's root carries; null for a root made without one.
const std::shared_ptr<const MountTable>& MountsOf(const DirectoryNode& node) {
  const DirectoryNode* root = &node;
  while (root->Parent() != nullptr) root = root->Parent();
  return root->State().mounts;
}

}  // namespace

bool MountsBelow(const DirectoryNode& node) {
  // A mount below this directory also lies below its parent, so the parent's false settles it
  // without climbing to the root.
  if (node.Parent() != nullptr && !node.Parent()->State().mountsBelow) return false;
  const std::shared_ptr<const MountTable>& mounts = MountsOf(node);
  return mounts != nullptr && mounts->HasMountBelow(FullPath(node));
}

MountFilter::MountFilter(const DirectoryNode& node) {
  // Needs the flag set beforehand: while it is false, mounts_ stays null and no name counts as a
  // mount point.
  if (!node.State().mountsBelow) return;
  mounts_ = MountsOf(node);
  AppendFullPath(node, childPath_);
  childPath_.append(SeparatorAfter(childPath_));
  prefix_ = childPath_.size();
}

bool MountFilter::IsMountPoint(const char* name) {
  if (mounts_ == nullptr) return false;
  // Drops the previous child's name: for /srv, prefix_ is 5, so /srv/a shrinks to /srv/ before the
  // next append.
  childPath_.resize(prefix_);
  childPath_.append(name);
  return mounts_->IsMountPoint(childPath_);
}

}  // namespace trovik::platform
