#include "rules/drive_rule.h"

namespace trovik::rules {

DriveType DriveTypeFromValue(unsigned value) {
  return value <= static_cast<unsigned>(DriveType::RamDisk) ? static_cast<DriveType>(value)
                                                            : DriveType::Unknown;
}

bool IsWalked(DriveType type, bool includeNetwork) {
  if (type == DriveType::NoRootDir) return false;
  return type != DriveType::Remote || includeNetwork;
}

bool MayHoldCalls(DriveType type) {
  return type == DriveType::Remote || type == DriveType::Removable || type == DriveType::CdRom;
}

bool NothingToWalk(unsigned windowsError) {
  constexpr unsigned kFileNotFound = 2, kPathNotFound = 3, kNotReady = 21, kNoMediaInDrive = 1112;
  return windowsError == kNotReady || windowsError == kNoMediaInDrive ||
         windowsError == kPathNotFound || windowsError == kFileNotFound;
}

}  // namespace trovik::rules
