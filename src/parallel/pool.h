// The shared work-stealing pool and its two parallel loops.
//
// Every loop of a run shares one process-wide pool. The calling thread always works on what it
// starts; a waiting thread first runs the work it queued itself, then helps with other queued
// work. A thread runs work itself only while kStackReserve bytes of its stack remain; with less,
// the work is queued and the thread blocks, and the pool adds a thread if no idle one can take
// it. Small loops stay on the calling thread: work is offered to other threads only when a loop
// has more than one grain of items left, and an offer wakes at most one sleeping thread. The
// second action of an invoke is queued without waking anyone.
#pragma once

#include <cstddef>

#include "parallel/function_ref.h"

namespace trovik::parallel {

inline constexpr std::size_t kStackReserve = 128 * 1024;

struct ParallelOptions {
  // At most this many threads work on one loop at a time, the calling thread included.
  unsigned maxDegreeOfParallelism = 512;
};

// Marks, for as long as it lives, that the calling thread waits on a device (a directory listing)
// rather than computes. A thread that stays in a section for four of the monitor's ticks (a
// quarter of a millisecond each on Linux once a section has stayed open across one, up to a
// millisecond while none has; a timer period on Windows) counts as blocked: while
// work is queued, the pool then wakes or adds threads until as many threads as there are
// processors can run, at most 512 workers in all, and a step of growth waits until some section
// has ended since the last one. Sections do not nest; one costs a few atomic stores.
class BlockingSection {
 public:
  BlockingSection();
  ~BlockingSection();
  BlockingSection(const BlockingSection&) = delete;
  BlockingSection& operator=(const BlockingSection&) = delete;
};

// Work queued and not yet taken by any thread (for tests and diagnostics).
std::size_t QueuedWork();

// Worker threads started so far, those the pool started with included (for tests and
// diagnostics).
std::size_t WorkerThreads();

// Calls body(i) once for every i below count, on the calling thread and on pool threads that
// join while items remain; grain is how many items one thread takes at a time. Returns when
// every started item has ended. A failure escaping an item stops new items from starting and is
// raised here once the started ones have ended.
// body must outlive the call, as a lambda passed here does; grain 0 counts as 1.
void ParallelForEach(const ParallelOptions& options, std::size_t count, std::size_t grain,
                     FunctionRef<void(std::size_t index)> body);

// Runs first on the calling thread while second is offered to the pool, and returns when both
// have ended; the calling thread runs second itself if no other thread has taken it. A failure
// escaping either action is raised here after both have ended (the first action's if both
// failed). It takes no options: its two actions never occupy more than two threads.
void ParallelInvoke(FunctionRef<void()> first, FunctionRef<void()> second);

}  // namespace trovik::parallel
