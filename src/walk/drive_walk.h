// The walk of a drive that may hold a call for good (a network or FUSE file system, a removable
// drive). Each listing is a call on an I/O thread (the walk holds nothing but the call there, so
// a call the kernel never lets go costs only its thread), and no thread waits on it: once
// answered, it is taken on the thread that ran it, which examines the files and makes the
// listings of the subdirectories, as many in flight at once as the drive has turns, the rest
// waiting for one, newest first. So the drive's walk costs a thread for each call in flight and
// the few that take answers, not also one waiting on each. The thread that started the walk
// watches its calls: once a request has gone unanswered for the drive's bound, the drive is
// stuck, every listing still in flight or waiting fails (counted and named like any other), and
// the walk ends with every answer that came.
#pragma once

#include "platform/directory.h"
#include "platform/io_queue.h"
#include "walk/scan_state.h"

namespace trovik {

// Walks the whole tree below root, a root of drive; returns once every listing has been taken or
// has failed.
void WalkDriveThatMayHold(platform::DirectoryNode& root, ScanState& state,
                          platform::DriveHealth& drive);

}  // namespace trovik
