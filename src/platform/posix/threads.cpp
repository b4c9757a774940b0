#include "platform/threads.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "platform/posix/posix.h"

extern "C" void* __libc_stack_end;  // the C library's: where the main thread's stack begins

namespace trovik::platform {

namespace {

void* ThreadStart(void* argument) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
  (*body)();
  return nullptr;
}

// The main thread's stack as the C library reckons it (pthread_getattr_np): from the page above
// its start, down as far as its limit allows, but not into the mapping below. The library reads
// /proc/self/maps by that path, through the root's file system; this reads it through the /proc
// folder opened once. 0 if the map cannot be read.
std::uintptr_t MainStackLow() {
  std::string maps;
  if (!ReadSystemFile(ProcFolder(), "self/maps", maps)) return 0;
  rlimit limit{};
  if (getrlimit(RLIMIT_STACK, &limit) != 0) return 0;
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(__libc_stack_end);
  const std::uintptr_t end = (start & -page) + page;
  std::uintptr_t below = 0;  // where the mapping before ends
  for (std::size_t at = 0; at < maps.size();) {
    std::size_t next = std::min(maps.find('\n', at), maps.size());
    unsigned long from = 0;
    unsigned long to = 0;
    if (std::sscanf(maps.c_str() + at, "%lx-%lx", &from, &to) == 2) {
      if (from <= start && start < to) {
        std::uintptr_t size = (static_cast<std::uintptr_t>(limit.rlim_cur) - (to - end)) & -page;
        return end - std::min(size, end - below);
      }
      below = to;
    }
    at = next + 1;
  }
  return 0;
}

}  // namespace

std::uintptr_t StackLow() {
  thread_local std::uintptr_t low = [] {
    if (getpid() == gettid()) return MainStackLow();
    pthread_attr_t attributes;
    void* address = nullptr;
    std::size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
      pthread_attr_getstack(&attributes, &address, &size);
      pthread_attr_destroy(&attributes);
    }
    return reinterpret_cast<std::uintptr_t>(address);
  }();
  return low;
}

void AtThreadExit(void (*callback)(void*), void* argument) {
  static const pthread_key_t key = [callback] {
    pthread_key_t made{};
    if (pthread_key_create(&made, callback) != 0) Fatal("no slot for the thread-exit callback");
    return made;
  }();
  if (pthread_setspecific(key, argument) != 0) Fatal("cannot set the thread-exit callback");
}

bool StartDetachedThread(std::size_t stackBytes, std::function<void()> body) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_attr_setstacksize(&attributes, stackBytes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  std::unique_ptr<std::function<void()>> argument(new (std::nothrow)
                                                      std::function<void()>(std::move(body)));
  if (argument == nullptr) {
    pthread_attr_destroy(&attributes);
    return false;
  }
  pthread_t thread;
  // EAGAIN under a process limit or when clone fails, ENOMEM when the stack cannot be mapped.
  int rc = pthread_create(&thread, &attributes, ThreadStart, argument.get());
  pthread_attr_destroy(&attributes);
  if (rc != 0) return false;
  argument.release();  // the thread owns it now
  return true;
}

void SleepMicroseconds(unsigned microseconds) {
  timespec duration{static_cast<time_t>(microseconds / 1000000),
                    static_cast<long>(microseconds % 1000000) * 1000};
  nanosleep(&duration, nullptr);
}

std::uint64_t CurrentThreadId() { return static_cast<std::uint64_t>(gettid()); }

namespace {

// The process's task folder, opened once: an ask then resolves no path from the root, which
// may be a drive that answers slowly or not at all (a FUSE or network root: through a FUSE root
// at 1 ms a request, asking by the whole path slowed the pool's monitor tenfold). Kept only where
// the /proc folder is: with few descriptors to spare the walk needs them.
int TaskFolder() {
  static const int folder =
      ProcFolder().Get() >= 0 ? ProcFolder().Open("self/task", O_PATH | O_DIRECTORY) : -1;
  return folder;
}

}  // namespace

void PrepareThreadStates() { TaskFolder(); }

bool OnProcessor(std::uint64_t threadId, ThreadAsk& /*ask*/) {
  char name[48];
  const bool kept = TaskFolder() >= 0;
  std::snprintf(name, sizeof(name), "%s%llu/stat", kept ? "" : "self/task/",
                static_cast<unsigned long long>(threadId));
  int fd =
      kept ? openat(TaskFolder(), name, O_RDONLY | O_CLOEXEC) : ProcFolder().Open(name, O_RDONLY);
  if (fd < 0) return false;
  char text[512];
  ssize_t got = read(fd, text, sizeof(text) - 1);
  close(fd);
  if (got <= 0) return false;
  text[got] = '\0';
  return StatShowsOnProcessor(text);
}

bool StatShowsOnProcessor(const char* stat) {
  const char* end = std::strrchr(stat, ')');
  return end != nullptr && end[1] == ' ' && end[2] == 'R';
}

unsigned AvailableProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<unsigned>(count) : 1u;
}

}  // namespace trovik::platform
