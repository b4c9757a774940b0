// Reading an open directory's entries on Windows: NtQueryDirectoryFile, several entries per call,
// each record's attributes telling a subdirectory (and one reached through a link) from a file.
#pragma once

#include "platform/directory.h"
#include "platform/win32/windows.h"

namespace trovik::platform {

class DriveCall;  // platform/drive_call.h

// Adds the entries of one read (a chain of FILE_FULL_DIR_INFORMATION records linked by
// NextEntryOffset) each to its kind, leaving out . and ..; false, at the record that would go
// beyond, once the listing holds kMostEntries entries, or names more text than it can.
bool AddEntries(const unsigned char* buffer, DirectoryListing& files,
                DirectoryListing& subdirectories);

// Reads every entry of the open directory once; each answer is told to call, so the bound counts
// per request, and a failure is recorded in it.
void ReadEntries(HANDLE directory, DirectoryListing& files, DirectoryListing& subdirectories,
                 DriveCall& call);

}  // namespace trovik::platform
