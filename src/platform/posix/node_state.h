// What the POSIX listing keeps in each directory's node (platform/directory.h includes it; the
// walk never reads it).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace trovik::rules {
class MountTable;  // rules/mount_table.h
}  // namespace trovik::rules

namespace trovik::platform {

class DriveHealth;       // platform/io_queue.h
class DescriptorBudget;  // platform/posix/descriptor_budget.h

using rules::MountTable;

struct NodeState {
  NodeState() = default;
  explicit NodeState(std::shared_ptr<const MountTable> mountTable,
                     std::shared_ptr<DriveHealth> driveHealth = nullptr)
      : mounts(std::move(mountTable)), drive(std::move(driveHealth)), rootDrive(drive.get()) {}
  // A child, with its root's drive as its parent has it.
  explicit NodeState(DriveHealth* rootDriveOfParent) : rootDrive(rootDriveOfParent) {}

  // Roots only: the visible mount points of the machine the root was chosen from, so the walk
  // of one root never enters another mount; null where none is known (a root made by hand).
  const std::shared_ptr<const MountTable> mounts;
  // Roots only: how the listings of the root's mount wait on it, and whether it still answers;
  // null where none is known (listings then run inline).
  const std::shared_ptr<DriveHealth> drive;
  // The root's drive, in every node of its walk, so that a listing finds it without walking up
  // a chain that may be thousands of folders deep; null where the root has none.
  DriveHealth* const rootDrive = nullptr;
  // A descriptor the listing keeps open while the children are walked, so their
  // opens resolve relative to it instead of the whole path; 0 when none is kept. Packs the
  // descriptor with a count of opens using it, so a deeper directory can take the slot over
  // without closing it under someone's feet (descriptor_budget.h has the protocol). Owned by the
  // listing's HeldForChildren.
  mutable std::atomic<std::uint64_t> kept{0};
  // Some other mount lies below this directory's path, so its subdirectories are compared with
  // the mount table; written by its listing before any child exists.
  bool mountsBelow = false;
};

// Owns the descriptor a listing kept in its node: when this goes (the children are
// done), the descriptor is closed, at once or by the last open still resolving from it.
class HeldForChildren {
 public:
  HeldForChildren() = default;
  HeldForChildren(const NodeState& node, DescriptorBudget& budget)
      : node_(&node), budget_(&budget) {}
  HeldForChildren(HeldForChildren&& other) noexcept
      : node_(std::exchange(other.node_, nullptr)), budget_(other.budget_) {}
  HeldForChildren& operator=(HeldForChildren&& other) noexcept {
    std::swap(node_, other.node_);
    std::swap(budget_, other.budget_);
    return *this;
  }
  ~HeldForChildren();

 private:
  const NodeState* node_ = nullptr;
  DescriptorBudget* budget_ = nullptr;
};

}  // namespace trovik::platform
