// The drive roots a walk starts from.
#pragma once

#include <deque>

#include "platform/directory.h"

namespace trovik::platform {

// The roots that qualify for a walk, in drive order (drive letters on Windows; mount points in
// byte order of the path on POSIX), as nodes ready to be walked, each named by the full path the
// walk starts from (C:\, /home). Nodes stay where they are made (a deque never moves them).
// A drive whose root cannot be read, that has no root directory, or that is remote while
// includeNetwork is false is left out silently.
// Throws SystemError when the set of drives itself cannot be read.
// On POSIX only mounts that their paths reach count, a bind mount of a tree another root already
// shows is left out, and every root carries the table of visible mount points, so that the walk
// of one root never enters another (rules/mount_table.h).
std::deque<DirectoryNode> QualifyingDriveRoots(bool includeNetwork);

}  // namespace trovik::platform
