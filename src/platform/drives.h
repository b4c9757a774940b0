// The drive roots a walk starts from.
#pragma once

#include <vector>

#include "platform/native.h"

namespace trovik::platform {

// The roots that qualify for a walk, in drive order (drive letters on Windows; mount points in
// byte order of the path on POSIX), each as the full path the walk starts from (C:\, /home).
// A drive whose root cannot be read, that has no root directory, or that is remote while
// includeNetwork is false is left out silently.
// Throws SystemError when the set of drives itself cannot be read.
// On POSIX only mounts that their paths reach count, a bind mount of a tree another root already
// shows is left out, and every visible mount point is recorded, so that the walk of one root
// never enters another (posix/mount_table.h).
std::vector<NativeString> QualifyingDriveRoots(bool includeNetwork);

}  // namespace trovik::platform
