#include "platform/process.h"

#include <malloc.h>
#include <signal.h>

#include <cerrno>

#include "platform/posix/posix.h"
#include "platform/threads.h"

namespace trovik::platform {

void PrepareProcess() {
  // glibc gives threads that meet in malloc arenas of their own, up to 8 per CPU, each reserving
  // 64 MiB of address space; hundreds of threads waiting on a slow drive multiply them. With 4
  // the walk's threads' caches still serve most allocations (the warm 1,000,000-file walk took
  // no longer than with 15), and 500 threads peak at 684 MiB of address space instead of 1.4 GiB.
  mallopt(M_ARENA_MAX, 4);
  PrepareThreadStates();
  // A reader that closed the pipe is not an error of ours: EPIPE is taken as success.
  signal(SIGPIPE, SIG_IGN);
  // A closed standard descriptor would be handed out again by the walk's own opens, and log
  // lines would then go to a directory; park /dev/null there instead, which discards them.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      ScopedFd opened(open("/dev/null", O_RDWR));
      if (opened.Get() == fd) {
        opened.Release();  // it took the free slot itself: leave it there
      } else if (opened.Valid()) {
        dup2(opened.Get(), fd);
      }
    }
  }
}

std::vector<NativeString> CommandLineArguments(int argc, char** argv) {
  std::vector<NativeString> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  return arguments;
}

void EndProcess(int status) { _exit(status); }

}  // namespace trovik::platform
