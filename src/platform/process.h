// Process start and end.
#pragma once

#include <vector>

#include "platform/native.h"

namespace trovik::platform {

// Readies the process before anything is written: a closed pipe must not kill it (POSIX), and
// standard handles that are closed must not be reused by the walk's own opens.
void PrepareProcess();

// The command-line arguments without the program's own path: argv as given on POSIX; on
// Windows the process command line split as the universal C runtime splits it, without
// wildcard expansion.
std::vector<NativeString> CommandLineArguments(int argc, char** argv);

// Ends the process at once with the given status, without waiting for other threads and
// without running exit handlers (nothing is buffered: every line was written when logged).
[[noreturn]] void EndProcess(int status);

}  // namespace trovik::platform
