// The drive policy, the same in both builds: for each kind of drive, whether a run walks it with
// and without the network switch, whether its calls may be held for good (so its listings wait
// for it at most a bound, on I/O threads), and that bound. One table in drive_rule.cpp; adding a
// kind, or giving one a bound of its own, is a row there and a row of its test. Pure, so a table
// tests it on Linux and under Wine alike.
#pragma once

#include <chrono>
#include <string_view>

namespace trovik::rules {

// The drive types of GetDriveTypeW, by value; the Linux build maps its file systems onto them
// (ClassifyFileSystem), and adds Fuse.
enum class DriveType : int {
  Unknown = 0,
  NoRootDir = 1,  // pseudo file systems: never walked
  Removable = 2,
  Fixed = 3,
  Remote = 4,  // walked only with the network switch
  CdRom = 5,
  RamDisk = 6,
  Fuse = 7,  // Linux: a local FUSE file system, whose daemon can stop answering whatever it serves
};

// For a row of the table: the run's own bound (kDefaultFileSystemBound, or a test build's).
inline constexpr std::chrono::milliseconds kTheRunsBound{0};

struct DrivePolicy {
  bool walked;                      // without the network switch
  bool walkedWithNetwork;           // with it
  bool mayHoldCalls;                // a server gone away, a stalled disk or disc, a silent daemon
  std::chrono::milliseconds bound;  // for one request of a listing, if it may hold calls
};

const DrivePolicy& PolicyOf(DriveType type);

// The type a system's number stands for (GetDriveTypeW); a number no type has is Unknown, which
// is walked.
DriveType DriveTypeFromValue(unsigned value);

// The drive type a Linux file system type stands for: Fixed for every disk file system (whether
// the device is removable is a question for the device, which drives.cpp asks sysfs), Fuse for
// every FUSE kind that no other row names.
DriveType ClassifyFileSystem(std::string_view fileSystem);

inline bool IsWalked(DriveType type, bool includeNetwork) {
  return includeNetwork ? PolicyOf(type).walkedWithNetwork : PolicyOf(type).walked;
}

inline bool MayHoldCalls(DriveType type) { return PolicyOf(type).mayHoldCalls; }

// How long a listing on a drive of the type waits for one request: its row's bound, or the run's.
inline std::chrono::milliseconds BoundOf(DriveType type, std::chrono::milliseconds runsBound) {
  std::chrono::milliseconds own = PolicyOf(type).bound;
  return own == kTheRunsBound ? runsBound : own;
}

// Whether the error of a root's check (a Windows error code, as GetLastError gives it) says there
// is nothing there to walk: no medium in the drive (an empty card reader or optical drive), or no
// root at all (what Wine gives for an empty optical drive). Every other error, such as the
// network-path errors of a mapped drive whose server is gone, is the failure of a drive that is
// there, and counts.
bool NothingToWalk(unsigned windowsError);

}  // namespace trovik::rules
