// Entry point: ready the process, run the tool, end without waiting for the pool's threads.
#include "app/program.h"
#include "logging/logger.h"
#include "platform/process.h"

// The shipped executable waits the default bound; the hang tests build this file again with a
// shorter one, so that a run on a drive that stops answering ends in seconds.
#ifdef TROVIK_FILE_SYSTEM_BOUND_MS
constexpr std::chrono::milliseconds kBound{TROVIK_FILE_SYSTEM_BOUND_MS};
#else
constexpr std::chrono::milliseconds kBound = trovik::platform::kDefaultFileSystemBound;
#endif

int main(int argc, char** argv) {
  trovik::platform::PrepareProcess();
  int status = trovik::Program::Main(trovik::platform::CommandLineArguments(argc, argv), kBound);
  trovik::Logger::EndRun();  // the console's colours as the user had them
  trovik::platform::EndProcess(status);
}
