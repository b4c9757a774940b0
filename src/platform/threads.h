// Threads and their stacks, for the worker pool.
#pragma once

#include <cstddef>
#include <functional>

namespace trovik::platform {

// Bytes of the calling thread's stack still free below the current frame.
std::size_t RemainingStack();

// Starts a detached thread with a stack of the given size that runs body; the process does not
// wait for it at exit. Aborts if the thread cannot be created.
void StartDetachedThread(std::size_t stackBytes, std::function<void()> body);

// The number of processors this process may run on (its affinity mask), at least 1.
unsigned AvailableProcessorCount();

}  // namespace trovik::platform
