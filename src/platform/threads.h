// Threads and their stacks, for the worker pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace trovik::platform {

// Writes "trovik: fatal: <what>" to standard error and ends the process at once. For what no
// caller can recover from: a thread-exit slot the system will not give, a pool out of contexts.
[[noreturn]] inline void Fatal(const char* what) {
  std::fprintf(stderr, "trovik: fatal: %s\n", what);
  std::abort();
}

// The lowest address of the calling thread's stack that its frames may use (on Windows, above
// the guard region), asked of the system once per thread.
std::uintptr_t StackLow();

// Bytes of the calling thread's stack still free below the current frame.
inline std::size_t RemainingStack() {
  char here = 0;
  auto current = reinterpret_cast<std::uintptr_t>(&here);
  std::uintptr_t low = StackLow();
  return current > low ? current - low : 0;
}

// Starts a detached thread with a stack of the given size that runs body; the process does not
// wait for it at exit. Returns false, with body dropped unrun, if the system refuses the thread
// (a process limit, no address space for its stack): callers treat a thread as an optimisation.
bool StartDetachedThread(std::size_t stackBytes, std::function<void()> body);

// Arranges for callback(argument) to run on the calling thread when it ends. One callback serves
// the process: every call passes the same one, and a thread registers once. Not a thread_local
// with a destructor: mingw's runtime destroys those after their storage is freed.
void AtThreadExit(void (*callback)(void*), void* argument);

// Sleeps for about the given number of microseconds. Windows sleeps in whole milliseconds (at
// least one, often a timer period of up to 15.6 ms).
void SleepMicroseconds(unsigned microseconds);

// The number of processors this process may run on (its affinity mask), at least 1.
unsigned AvailableProcessorCount();

// The system's id of the calling thread, for OnProcessor.
std::uint64_t CurrentThreadId();

// Opens what OnProcessor reads, while the process starts (POSIX: its /proc task folder, kept
// open, so that no later ask resolves a path from the root). OnProcessor opens it itself
// otherwise.
void PrepareThreadStates();

// What one asker keeps between its asks about one thread (OnProcessor): where the system tells
// only the processor time a thread has had (Windows), a handle to the thread and that time at the
// last ask. Made zero; released never (the pool's threads live as long as the process).
struct ThreadAsk {
  std::uint64_t handle = 0;
  std::uint64_t processorTime = 0;
  std::uint64_t changedAt = 0;  // when processorTime last changed, in the system's milliseconds
};

// Whether the thread of that id is on a processor or waits for one (running, or preempted), as
// opposed to asleep in the system (a wait for a device, a lock, a page). POSIX asks its state
// (the thread's /proc stat, about a microsecond's worth of calls); Windows, which tells a
// thread's state only through a query of every process's threads, asks whether it had processor
// time since the last ask that ask kept (a thread whose listings compute, as every listing does
// under Wine, is not one that waits): its cycles (QueryThreadCycleTime), or where those are not
// told (Wine) its times (GetThreadTimes), which move in steps of the system's tick, so there a
// thread counts as waiting only once they have not moved for 32 ms. The first ask of a thread
// says yes. Asked sparingly; false where the thread has ended.
bool OnProcessor(std::uint64_t threadId, ThreadAsk& ask);

// POSIX: whether a thread's /proc stat shows it on a processor or waiting for one (state R);
// every other state, a wait on a disk (D) among them, is a sleep in the system. The state follows
// the name, which is in parentheses and may itself hold one.
bool StatShowsOnProcessor(const char* stat);

}  // namespace trovik::platform
