// The work-stealing pool behind ParallelForEach and ParallelInvoke.
//
// Its parts, each in files of its own, from the bottom up:
// - task.h: Task and Ref, a unit of queued work and the counted reference that keeps it alive.
// - task_queue.h: TaskQueue, a thread's own queue (its owner pushes and pops the newest end,
//   thieves take the oldest), the count of all queued tasks, and the Parker a thread sleeps on.
// - thread_pool.h: ThreadContext, one per thread that ever used the pool (its queue, its parker
//   and what the monitor reads of it); Pool, the registry of contexts, the idle list, the worker
//   threads and the monitor that adds threads while others wait on a device (growth.h decides
//   how many); Completion and WaitFor, how a thread waits for work it handed out, helping
//   meanwhile.
// - loop.h and this file: Loop and Action, the tasks of ParallelForEach and ParallelInvoke, and
//   the two calls themselves.
//
// The protocol is written where its code is: what the counts count and how a push and an idler
// meet (task_queue.h, thread_pool.cpp), how a waiter and a finisher meet (Completion), how the
// monitor and a section meet (thread_pool.cpp), and why a spent offer is safe (loop.h).
#include "parallel/pool.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "parallel/loop.h"
#include "parallel/task.h"
#include "parallel/thread_pool.h"
#include "platform/threads.h"

namespace trovik::parallel {
namespace detail {

// ---- ParallelForEach ----

Loop::Loop(const ParallelOptions& options, std::size_t count, std::size_t grain,
           FunctionRef<void(std::size_t)> item)
    : count_(count),
      grain_(grain),
      maxThreads_(std::max(1u, options.maxDegreeOfParallelism)),
      item_(item) {}

void Loop::Run() {
  offerPending_.store(false, std::memory_order_release);
  if (active_.fetch_add(1, std::memory_order_acq_rel) < static_cast<int>(maxThreads_)) {
    Participate(Pool::Instance().Current());
  }
  Leave();
}

void Loop::JoinAsCaller() { active_.fetch_add(1, std::memory_order_acq_rel); }

void Loop::Participate(ThreadContext& self) {
  for (;;) {
    NapWhileOverCap();
    if (failed_.load(std::memory_order_acquire)) return;
    std::size_t begin = next_.fetch_add(grain_, std::memory_order_relaxed);
    if (begin >= count_) return;
    std::size_t end = std::min(count_, begin + grain_);
    if (end < count_) Offer(self);
    for (std::size_t i = begin; i < end; ++i) {
      if (failed_.load(std::memory_order_acquire)) return;
      try {
        item_(i);
      } catch (...) {
        Fail(std::current_exception());
        return;
      }
    }
  }
}

void Loop::Leave() {
  if (active_.fetch_sub(1, std::memory_order_acq_rel) == 1) finished_.Finish();
}

void Loop::Offer(ThreadContext& self) {
  if (offerPending_.load(std::memory_order_relaxed)) return;
  if (active_.load(std::memory_order_relaxed) >= static_cast<int>(maxThreads_)) return;
  if (offerPending_.exchange(true, std::memory_order_acq_rel)) return;
  if (!Pool::Instance().PushAndWake(self, TaskRef::Share(this))) {
    // Out of memory for the queue: the threads already on the loop finish it.
    offerPending_.store(false, std::memory_order_release);
  }
}

bool Loop::WithdrawOffer(ThreadContext& self) {
  if (offerPending_.load(std::memory_order_acquire) && self.queue.TakeBack(this)) {
    offerPending_.store(false, std::memory_order_release);
    return true;
  }
  return false;
}

std::exception_ptr Loop::Failure() {
  std::lock_guard guard(failureLock_);
  return failure_;
}

void Loop::Fail(std::exception_ptr failure) {
  std::lock_guard guard(failureLock_);
  if (!failure_) failure_ = std::move(failure);
  failed_.store(true, std::memory_order_release);
}

// ---- ParallelInvoke ----

void Action::Run() {
  if (Claim()) Execute();
}

bool Action::Claim() {
  bool expected = false;
  return claimed_.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
}

void Action::Execute() {
  try {
    function_();
  } catch (...) {
    failure_ = std::current_exception();
  }
  finished_.Finish();
}

void Action::Abandon(std::exception_ptr failure) {
  failure_ = std::move(failure);
  finished_.Finish();
}

}  // namespace detail

using detail::Action;
using detail::Completion;
using detail::Loop;
using detail::LowStackWait;
using detail::MakeTask;
using detail::NoThreadFailure;
using detail::Pool;
using detail::Ref;
using detail::ThreadContext;
using detail::WaitFor;
using platform::RemainingStack;

BlockingSection::BlockingSection() {
  Pool& pool = Pool::Instance();
  pool.Current().sectionTick.store(pool.Tick(), std::memory_order_seq_cst);
  pool.SectionOpened();
}

BlockingSection::~BlockingSection() {
  ThreadContext& self = Pool::Instance().Current();
  self.sectionTick.store(0, std::memory_order_relaxed);
  self.sectionsDone.store(self.sectionsDone.load(std::memory_order_relaxed) + 1,
                          std::memory_order_relaxed);
}

std::size_t QueuedWork() { return Pool::Instance().Queued(); }

std::size_t WorkerThreads() { return Pool::Instance().Workers(); }

void ParallelForEach(const ParallelOptions& options, std::size_t count, std::size_t grain,
                     FunctionRef<void(std::size_t index)> body) {
  if (count == 0) return;
  if (grain == 0) grain = 1;
  bool canWork = RemainingStack() >= kStackReserve;
  if (canWork && count <= grain) {
    // Too little to share: no queue, no wake-up, no allocation.
    for (std::size_t i = 0; i < count; ++i) body(i);
    return;
  }
  Pool& pool = Pool::Instance();
  ThreadContext& self = pool.Current();
  Ref<Loop> loop = MakeTask<Loop>(options, count, grain, body);
  if (canWork) {
    loop->JoinAsCaller();
    loop->Participate(self);
    loop->Leave();
    loop->WithdrawOffer(self);
  }
  std::optional<LowStackWait> lowStack;
  if (!canWork) {
    // The waiter is known before anyone is asked to help, so a helper that ends at once wakes it.
    loop->Finished().SetWaiter(&self);
    loop->Offer(self);
    lowStack.emplace(pool, self);
    // Nobody joined yet: taking the offer back means no item started, so the loop fails whole.
    if (!pool.NeedHelp() && loop->WithdrawOffer(self)) std::rethrow_exception(NoThreadFailure());
  }
  Completion* finished = &loop->Finished();
  WaitFor(self, &finished, 1);
  if (std::exception_ptr failure = loop->Failure()) std::rethrow_exception(failure);
}

void ParallelInvoke(FunctionRef<void()> first, FunctionRef<void()> second) {
  Pool& pool = Pool::Instance();
  ThreadContext& self = pool.Current();
  bool canRun = RemainingStack() >= kStackReserve;
  // Both made before anything is queued: once an action is queued, nothing here may fail
  // before it has ended, as it refers to the caller's frame.
  Ref<Action> later = MakeTask<Action>(second);
  Ref<Action> now = canRun ? Ref<Action>() : MakeTask<Action>(first);
  // No thread is woken for the second action: most first actions are over in microseconds, and
  // the caller then runs the second itself. Sleeping threads are woken by loops that have more
  // than one grain of items left, and a woken thread takes the oldest queued work first, which
  // includes second actions waiting here. Unqueued for lack of memory, it runs here below.
  bool laterQueued = self.queue.Push(later.Share());
  if (canRun) {
    std::exception_ptr firstFailure;
    try {
      first();
    } catch (...) {
      firstFailure = std::current_exception();
    }
    if (self.queue.TakeBack(later.Get())) {  // its reference is dropped here
      later->Claim();
      later->Execute();
    } else if (later->Claim()) {
      later->Execute();
    } else {
      Completion* finished = &later->Finished();
      WaitFor(self, &finished, 1);
    }
    if (firstFailure) std::rethrow_exception(firstFailure);
  } else {
    // Too little stack to run either action here: both go to the pool.
    now->Finished().SetWaiter(&self);
    later->Finished().SetWaiter(&self);
    bool nowQueued = self.queue.Push(now.Share());
    for (auto [action, queued] : {std::pair{now.Get(), nowQueued}, {later.Get(), laterQueued}}) {
      if (!queued && action->Claim()) action->Abandon(std::make_exception_ptr(std::bad_alloc()));
    }
    LowStackWait lowStack(pool, self);
    if (!pool.NeedHelp()) {
      // Nobody will take them: whatever is still queued here fails unrun.
      for (Action* action : {now.Get(), later.Get()}) {
        if (self.queue.TakeBack(action)) {  // its reference is dropped here
          action->Claim();
          action->Abandon(NoThreadFailure());
        }
      }
    }
    Completion* finished[] = {&now->Finished(), &later->Finished()};
    WaitFor(self, finished, 2);
    if (std::exception_ptr failure = now->Failure()) std::rethrow_exception(failure);
  }
  if (std::exception_ptr failure = later->Failure()) std::rethrow_exception(failure);
}

}  // namespace trovik::parallel
