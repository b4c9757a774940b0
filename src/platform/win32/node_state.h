// What the Windows listing keeps in each directory's node (platform/directory.h includes it; the
// walk never reads it).
#pragma once

#include "platform/directory_identity.h"

namespace trovik::platform {

struct NodeState {
  explicit NodeState(bool reachedThroughLink = false) : throughLink(reachedThroughLink) {}

  // The listed entry carried a link (reparse) attribute: it may lead back to an ancestor.
  const bool throughLink;
  // Learnt only where a link makes it matter, by the listings of a directory reached through a
  // link, for itself and for its ancestors.
  DirectoryIdentityCell identity;
};

// Every listing opens its directory by the full path and closes it again: nothing is held for
// the children while they are walked.
struct HeldForChildren {};

}  // namespace trovik::platform
