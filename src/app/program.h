// The run sequence: arguments, pattern, network switch, roots, walk, summary.
#pragma once

#include <chrono>
#include <vector>

#include "platform/io_queue.h"
#include "platform/native.h"

namespace trovik {

class Program {
 public:
  // Runs the whole tool on the arguments (the program's own path not among them) and returns
  // the exit status: 0 on every path that reaches its end, argument errors included; 1 when
  // standard output failed; 2 when the pattern does not compile or the drives cannot be read. A
  // file-system call that has not answered within fileSystemBound counts as a failed listing.
  static int Main(const std::vector<NativeString>& arguments,
                  std::chrono::milliseconds fileSystemBound = platform::kDefaultFileSystemBound);
};

// The usage text: nine lines joined by LF, without a line end after the last.
NativeView UsageText();

// Whether argument is the network switch: "--network" or "-n", with the 26 ASCII letters in
// either case and every other character exactly as it stands.
bool IsNetworkSwitch(NativeView argument);

}  // namespace trovik
