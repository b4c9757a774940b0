// The directory walk: nested parallel loops over every directory below a root.
//
// ProcessDirectory reads the directory once (one open, one pass over its entries, through
// ScanState::lister, the system's unless a test gives its own; files the listing hands over where
// it read them are examined there, by ProcessFile), then runs two actions side by side, ScanFiles
// and ScanSubdirectories; each takes its part of that read and runs a parallel loop over it:
// ProcessFile for each file left, ProcessDirectory for each subdirectory (the listing
// hands back the children's nodes, made by the platform). Each action catches every failure of
// its listing and its loop, counts it once in errorCount and reports it, so a read that fails
// counts twice; nothing else is caught, and no failure stops the rest of the walk. A directory
// with exactly one subdirectory examines its files, then goes on to that subdirectory in the same
// frame, so a chain is walked one level after another without nesting.
#pragma once

#include "platform/directory.h"
#include "walk/scan_state.h"

namespace trovik {

// Walks the whole tree below directory; returns when all of it, nested work included, is done.
void ProcessDirectory(platform::DirectoryNode& directory, ScanState& state);

// Walks the whole tree below a root: on a drive that may hold a call for good, with its listings
// in flight on I/O threads (WalkDriveThatMayHold), else as ProcessDirectory.
void WalkRoot(platform::DirectoryNode& root, ScanState& state);

// Examines one file listed in directory: counts it, matches its name, collects it on a match.
void ProcessFile(const platform::DirectoryNode& directory, NativeView name, ScanState& state);

}  // namespace trovik
