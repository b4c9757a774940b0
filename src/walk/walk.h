// The directory walk: nested parallel loops over every directory below a root.
//
// ProcessDirectory runs two actions side by side, ScanFiles and ScanSubdirectories; each lists
// the directory on its own (so every directory is opened twice) and runs a parallel loop over
// what it listed: ProcessFile for each file, ProcessDirectory for each subdirectory (the
// subdirectory listing hands back the children's nodes, made by the platform). Both listings go
// through ScanState::lister, the system's unless a test gives its own. Each action
// catches every failure of its listing and its loop, counts it once in errorCount and reports
// it; nothing else is caught, and no failure stops the rest of the walk.
#pragma once

#include "platform/directory.h"
#include "walk/scan_state.h"

namespace trovik {

// Walks the whole tree below directory; returns when all of it, nested work included, is done.
void ProcessDirectory(platform::DirectoryNode& directory, ScanState& state);

// Examines one file listed in directory: counts it, matches its name, collects it on a match.
void ProcessFile(const platform::DirectoryNode& directory, NativeView name, ScanState& state);

}  // namespace trovik
