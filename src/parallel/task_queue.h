// A thread's queue of tasks, the count of every queue's tasks together, and the parker a thread
// sleeps on until it is given work or what it waits for is done.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

#include "parallel/task.h"

namespace trovik::parallel::detail {

// Wakes one thread that sleeps in Park. A wake that comes before the sleep is kept, so none is
// lost; a spare one only makes the next Park return early, and every sleeper re-checks.
// A mutex and condition variable, not std::atomic::wait: without a futex (mingw) GCC 12's wait
// checks the value outside the lock that notify never takes, and can sleep through a wake.
class Parker {
 public:
  // Sleeps until a wake comes, or returns at once if one came since the last Park; takes it.
  // Only the owning thread parks.
  void Park();
  // Wakes the owner, or lets its next Park return at once; from any thread.
  void Unpark();

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  bool token_ = false;
};

// Tasks in every thread's queue together. A queue's own count is its share, read without the
// queue's lock only to pass an empty queue by. Every change is seq_cst: the wake protocol pairs
// the pusher's add with an idler's read (thread_pool.cpp).
inline std::atomic<long> queuedTasks{0};

// One thread's queue: its owner pushes and pops the newest end, thieves take the oldest. Each
// operation takes the queue's lock, so any thread may call any of them.
class TaskQueue {
 public:
  // Queues task at the newest end. False if the queue could not grow: nothing is queued then,
  // and the reference is dropped.
  bool Push(TaskRef task);

  // The owner's end: the newest task, or none.
  TaskRef PopNewest();

  // A thief's end: the oldest task, or none.
  TaskRef StealOldest();

  // The queue's reference to task, if task is still the newest entry (no thread took it).
  // Without this a loop or invoke that its caller finished alone would leave its offer queued,
  // spent, until the caller next looked for work: on one CPU that is never, and the spent
  // offers pile up with the size of the tree.
  TaskRef TakeBack(const Task* task);

 private:
  void Taken();

  std::mutex lock_;
  std::deque<TaskRef> tasks_;
  std::atomic<std::size_t> queued_{0};
};

}  // namespace trovik::parallel::detail
