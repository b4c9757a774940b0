// What the Windows listing keeps in each directory's node (platform/directory.h includes it; the
// walk never reads it).
#pragma once

#include <memory>
#include <utility>

#include "platform/directory_identity.h"

namespace trovik::platform {

class DriveHealth;  // platform/io_queue.h

struct NodeState {
  NodeState() = default;
  // A child, with its root's drive as its parent has it.
  explicit NodeState(bool reachedThroughLink, DriveHealth* rootDriveOfParent = nullptr)
      : throughLink(reachedThroughLink), rootDrive(rootDriveOfParent) {}
  // A root, with how the listings of its drive wait on it.
  explicit NodeState(std::shared_ptr<DriveHealth> driveHealth)
      : drive(std::move(driveHealth)), rootDrive(drive.get()) {}

  // The listed entry carried a link (reparse) attribute: it may lead back to an ancestor.
  const bool throughLink = false;
  // Roots only: how the listings of the root's drive wait on it, and whether it still answers;
  // null where none is known (listings then run inline).
  const std::shared_ptr<DriveHealth> drive;
  // The root's drive, in every node of its walk, so that a listing finds it without walking up
  // a chain that may be thousands of folders deep; null where the root has none.
  DriveHealth* const rootDrive = nullptr;
  // Learnt only where a link makes it matter, by the listings of a directory reached through a
  // link, for itself and for its ancestors.
  DirectoryIdentityCell identity;
};

// Every listing opens its directory by the full path and closes it again: nothing is held for
// the children while they are walked.
struct HeldForChildren {};

}  // namespace trovik::platform
