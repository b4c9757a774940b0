// The path a directory is opened by.
#pragma once

#include <string>
#include <string_view>

namespace trovik::rules {

// The form of fullPath to hand to CreateFileW: the extended-length form of every absolute path,
// \\?\ in front of a drive path (C:\...) and \\?\UNC\ in place of the two leading separators of
// a UNC path, with forward slashes turned into backslashes. That form reaches every name as
// stored: a component ending in a space or a period, a path of 260 characters or more, and a
// folder named like a DOS device (NUL, COM1, CONIN$, nul.d in any letter case), which the usual
// path rules would turn into the device.
// Returned as it is: a path already in the device namespace (\\?\, \\.\), one that is not
// absolute, and one with a ".", ".." or empty inner component, which only the usual rules
// resolve (the walk never forms them). The prefix is for the open only: entries' full paths never
// carry it.
std::wstring PathForOpen(std::wstring_view fullPath);

}  // namespace trovik::rules
