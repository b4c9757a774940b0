// Which drives a run walks, the same rule in both builds: the drive types by the values Windows
// gives them, and whether a drive of a type is walked, with or without the network switch.
// Pure, so a table tests it on Linux and under Wine alike.
#pragma once

namespace trovik::rules {

// The drive types of GetDriveTypeW, by value; the Linux build maps its file systems onto them
// (mount_table.h).
enum class DriveType : int {
  Unknown = 0,
  NoRootDir = 1,  // pseudo file systems: never walked
  Removable = 2,
  Fixed = 3,
  Remote = 4,  // walked only with the network switch
  CdRom = 5,
  RamDisk = 6,
};

// The type a system's number stands for; a number no type has is Unknown, which is walked.
DriveType DriveTypeFromValue(unsigned value);

// Every type is walked but a drive without a root directory, and a network drive only with the
// switch.
bool IsWalked(DriveType type, bool includeNetwork);

// Whether a call on a drive of the type may be held for good (a server gone away, a stalled
// disk or disc), so its listings wait for it at most a bound: network, removable and optical
// drives. Fixed disks and RAM disks answer or fail. (The Linux build adds every FUSE kind, whose
// daemon can stop answering whatever it serves.)
bool MayHoldCalls(DriveType type);

// Whether the error of a root's check (a Windows error code, as GetLastError gives it) says there
// is nothing there to walk: no medium in the drive (an empty card reader or optical drive), or no
// root at all (what Wine gives for an empty optical drive). Every other error, such as the
// network-path errors of a mapped drive whose server is gone, is the failure of a drive that is
// there, and counts.
bool NothingToWalk(unsigned windowsError);

}  // namespace trovik::rules
