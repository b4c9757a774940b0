// The tasks of the two parallel loops: Loop, the offer to join a ParallelForEach, and Action,
// the second action of a ParallelInvoke (pool.cpp defines them and the two calls).
//
// A Loop's active_ counts the threads inside it, the caller included, each from its entry to its
// leaving. One that takes part leaves only once no item is left to start (or one failed); one
// turned away because the loop was full found others inside. So whoever brings active_ to 0
// finishes the loop, and no item starts after that.
//
// A spent offer can re-enter a finished loop: an offer to join, queued by whichever participant
// saw items left, stays queued with its reference when the threads inside take every item first.
// Whoever dequeues it raises active_ from 0 again, finds no item to start and finishes the loop a
// second time. That is safe: the reference keeps the Loop alive, no item runs (the caller's frame
// may be gone), and a second Finish only sets done again and wakes the loop's waiter, a context
// (never freed) whose next Park then returns at once; every Park re-checks what it waits for.
// Likewise an Action runs on the one thread that claims it, and a spent one runs nothing. Callers
// take their own offer back when they can (TakeBack), so spent entries do not pile up.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>

#include "parallel/function_ref.h"
#include "parallel/pool.h"
#include "parallel/task.h"
#include "parallel/thread_pool.h"

namespace trovik::parallel::detail {

// The shared state of one ParallelForEach, and its offer to join. Any thread may run it (take
// the offer), join as the caller or leave; each thread inside takes grains of items.
class Loop : public Task {
 public:
  Loop(const ParallelOptions& options, std::size_t count, std::size_t grain,
       FunctionRef<void(std::size_t)> item);

  // A queued offer to join, taken by some thread: it takes part if the loop has room for one
  // more thread, and leaves again. Each join offers the next one while items remain, so helpers
  // are added one at a time, as they are needed.
  void Run() override;

  // Counts the loop's caller inside; it enters first, so there is always room.
  void JoinAsCaller();

  // Takes grains of items until none remain or an item failed.
  void Participate(ThreadContext& self);

  // Leaves the loop; the last participant out finishes it (every participant leaves only once
  // no item is left to start).
  void Leave();

  // Queues one offer to join, unless one is queued already or the loop is full.
  void Offer(ThreadContext& self);

  // Takes this loop's offer back off the caller's queue once the caller is done with the loop;
  // true if it was still there.
  bool WithdrawOffer(ThreadContext& self);

  // Done once every thread that entered has left.
  Completion& Finished() { return finished_; }
  // The first failure that escaped an item, if any.
  std::exception_ptr Failure();

 private:
  void Fail(std::exception_ptr failure);

  // What every item reads (failed_, item_) lies a cache line away from next_, which every grain
  // writes: beside it, each item's check missed whenever another thread took a grain (a folder
  // of 200,000 files on 15 threads: 5% more CPU). Apart by padding, not by alignment: aligned
  // loops made the walk of 1,000,000 files 4-7% slower.
  std::atomic<bool> failed_{false};
  const std::size_t count_;
  const std::size_t grain_;
  const unsigned maxThreads_;
  const FunctionRef<void(std::size_t)> item_;
  std::atomic<int> active_{0};
  std::atomic<bool> offerPending_{false};
  std::mutex failureLock_;
  std::exception_ptr failure_;
  Completion finished_;
  char apart_[64] = {};
  std::atomic<std::size_t> next_{0};
};

// One action of a ParallelInvoke: run by the one thread that claims it, whether it took it off a
// queue or is the invoke's caller.
class Action : public Task {
 public:
  explicit Action(FunctionRef<void()> function) : function_(function) {}

  // A queued action, taken by some thread: runs it unless another thread claimed it.
  void Run() override;

  // True for exactly one caller: the one that is to run the action.
  bool Claim();

  // Runs the action and finishes it, keeping a failure that escaped; the caller has claimed it.
  void Execute();

  // Ends the action unrun, with failure as its outcome; the caller has claimed it.
  void Abandon(std::exception_ptr failure);

  Completion& Finished() { return finished_; }
  std::exception_ptr Failure() const { return failure_; }  // read after Finished

 private:
  const FunctionRef<void()> function_;
  std::atomic<bool> claimed_{false};
  std::exception_ptr failure_;
  Completion finished_;
};

}  // namespace trovik::parallel::detail
