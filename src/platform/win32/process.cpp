#include "platform/process.h"

#include "platform/win32/windows.h"
#include "rules/command_line.h"

namespace trovik::platform {

// Nothing to ready: a closed pipe raises no signal on Windows, and the standard handles stay
// what GetStdHandle gives however many handles the walk opens.
void PrepareProcess() {}

std::vector<NativeString> CommandLineArguments(int, char**) {
  // argv is the narrow, code-page-converted vector; the wide command line keeps every name.
  std::vector<NativeString> arguments = rules::SplitCommandLine(GetCommandLineW());
  arguments.erase(arguments.begin());
  return arguments;
}

void EndProcess(int status) { ExitProcess(static_cast<UINT>(status)); }

}  // namespace trovik::platform
