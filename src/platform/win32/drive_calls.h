// The system calls behind the Windows drive roots, as a table, so that a test can stand in for a
// drive and see which calls reach it, in which order and whether side by side (Wine stalls every
// file call while one is held, so no real drive can show that).
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/drives.h"

namespace trovik::platform::win32 {

struct DriveCalls {
  std::uint32_t (*logicalDrives)();            // GetLogicalDrives
  unsigned (*driveType)(const wchar_t* root);  // GetDriveTypeW
  // GetFileAttributesExW: 0 with the attributes, or the error it failed with.
  std::uint32_t (*rootAttributes)(const wchar_t* root, std::uint32_t* attributes);
};

// The system's own.
const DriveCalls& SystemDriveCalls();

// QualifyingDriveRoots through calls.
DriveRoots QualifyingDriveRoots(const DriveCalls& calls, bool includeNetwork,
                                std::chrono::milliseconds bound, std::chrono::milliseconds atOnce);

}  // namespace trovik::platform::win32
