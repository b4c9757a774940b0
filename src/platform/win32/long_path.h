// The path a directory is opened by.
#pragma once

#include <string>
#include <string_view>

namespace trovik::platform::win32 {

// The form of fullPath to hand to CreateFileW. A path of 260 characters or more, or one with a
// component ending in a space or a period (which the usual path rules would cut off, in the
// last component and in every other one), gets the extended-length form: \\?\ in front of a drive path, \\?\UNC\ in place of the two backslashes of a UNC path.
// Any other path is returned as it is. The prefix is for the open only: entries' full paths
// never carry it.
std::wstring PathForOpen(std::wstring_view fullPath);

}  // namespace trovik::platform::win32
