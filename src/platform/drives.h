// The drive roots a walk starts from.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <vector>

#include "platform/directory.h"
#include "platform/native.h"

namespace trovik::platform {

// How long the choice of drives waits for their checks before the walk starts: a drive that
// answers within it is detected and walked in drive order; one that answers later goes on beside
// the walk (LateDrive), so a drive that does not answer delays no other.
inline constexpr std::chrono::milliseconds kRootsAtOnce{1000};

// A drive whose check had not answered when the walk started: the check goes on, on its I/O
// thread, and Await learns how it ended. Await is called once, by one thread.
class LateDrive {
 public:
  virtual ~LateDrive() = default;
  // Waits for the check, at most the rest of its bound (counted from when its I/O thread began
  // it). Returns the root to walk, which this owns; or null, with Failed telling whether the
  // drive counts as one failed listing (no answer within the bound, or an error other than "no
  // medium") or is left out silently.
  virtual DirectoryNode* Await() = 0;
  virtual bool Failed() const = 0;
  // The drive's root, as its line names it.
  virtual NativeView Path() const = 0;
};

// The roots of a walk: those that qualify, those whose check failed, and those whose check had
// not answered within kRootsAtOnce.
struct DriveRoots {
  // Nodes stay where they are made (a deque never moves them, also when moved itself).
  std::deque<DirectoryNode> roots;
  // The full paths of drives whose check had not answered within the bound, or failed with an
  // error other than "no medium" (a share whose server went away), in drive order: not walked,
  // each one failed listing of the run.
  std::vector<NativeString> failed;
  // In drive order.
  std::vector<std::unique_ptr<LateDrive>> late;
};

// The roots that qualify for a walk, in drive order (drive letters on Windows; mount points in
// byte order of the path on POSIX), as nodes ready to be walked, each named by the full path the
// walk starts from (C:\, /home). A drive without a medium (an empty card reader or optical
// drive), whose root is not a directory, that has no root directory, or that is remote while
// includeNetwork is false is left out silently; the type is asked first, so a drive it leaves out
// is not touched further. A drive whose root check fails otherwise goes to failed.
// The checks of the drives run side by side on I/O threads (platform/root_checks.h), and are
// waited for at most atOnce: a drive that has not answered by then goes to late, so one drive that
// does not answer delays the others by atOnce at most.
// Throws SystemError when the set of drives itself cannot be read.
// On POSIX only mounts that their paths reach count, a bind mount of a tree another root already
// shows is left out, and every root carries the table of visible mount points, so that the walk
// of one root never enters another (rules/mount_table.h).
DriveRoots QualifyingDriveRoots(bool includeNetwork, std::chrono::milliseconds bound,
                                std::chrono::milliseconds atOnce = kRootsAtOnce);

}  // namespace trovik::platform
