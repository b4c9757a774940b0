// The drive roots a walk starts from.
#pragma once

#include <chrono>
#include <deque>
#include <vector>

#include "platform/directory.h"
#include "platform/native.h"

namespace trovik::platform {

// The roots of a walk: those that qualify, and those whose check failed.
struct DriveRoots {
  // Nodes stay where they are made (a deque never moves them, also when moved itself).
  std::deque<DirectoryNode> roots;
  // The full paths of drives whose check had not answered within the bound, or failed with an
  // error other than "no medium" (a share whose server went away), in drive order: not walked,
  // each one failed listing of the run.
  std::vector<NativeString> failed;
};

// The roots that qualify for a walk, in drive order (drive letters on Windows; mount points in
// byte order of the path on POSIX), as nodes ready to be walked, each named by the full path the
// walk starts from (C:\, /home). A drive without a medium (an empty card reader or optical
// drive), whose root is not a directory, that has no root directory, or that is remote while
// includeNetwork is false is left out silently; the type is asked first, so a drive it leaves out
// is not touched further. A drive whose root check fails otherwise goes to failed.
// The checks of the drives run side by side on I/O threads (platform/io_queue.h), so one drive
// that does not answer delays the others by bound at most; it goes to failed.
// Throws SystemError when the set of drives itself cannot be read.
// On POSIX only mounts that their paths reach count, a bind mount of a tree another root already
// shows is left out, and every root carries the table of visible mount points, so that the walk
// of one root never enters another (rules/mount_table.h).
DriveRoots QualifyingDriveRoots(bool includeNetwork, std::chrono::milliseconds bound);

}  // namespace trovik::platform
