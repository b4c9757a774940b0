// Entry point: ready the process, run the tool, end without waiting for the pool's threads.
#include "app/program.h"
#include "logging/logger.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  trovik::platform::PrepareProcess();
  int status = trovik::Program::Main(trovik::platform::CommandLineArguments(argc, argv));
  trovik::Logger::EndRun();  // the console's colours as the user had them
  trovik::platform::EndProcess(status);
}
