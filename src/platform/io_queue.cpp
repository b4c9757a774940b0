// The I/O threads behind CallBounded.
//
// The protocol:
// - The queue holds a reference to each call not yet taken; an I/O thread that takes one holds
//   it while it runs, the caller holds its own until it returns. So a call left behind lives
//   until its Run returns, and is destroyed on the I/O thread.
// - claimed_ decides who a call belongs to: the I/O thread that claims it runs it; a caller
//   that gives up claims it too, so a call still queued is never run after its caller left (its
//   thread finds it claimed and drops it). done_ is written under the call's lock and waited for
//   on its condition, so the caller sees everything Run wrote.
// - idle_ counts the I/O threads waiting on the queue, woken or not, under the queue's lock. A
//   call is queued under that lock; while the idle threads are at least as many as the queued
//   calls, one is woken, else a thread is started. So every queued call has a thread coming for
//   it, and the threads never outnumber the calls in flight (some of which the kernel may hold
//   for good) plus those idle.
// - A caller waits in slices, so that a call on a drive that another call found stuck gives up
//   within a slice instead of waiting out its own bound.
#include "platform/io_queue.h"

#include <algorithm>
#include <deque>

#include "platform/threads.h"

namespace trovik::platform {

namespace {

// An I/O thread runs one system call at a time, in a frame of a few KiB.
constexpr std::size_t kIoStackBytes = 256 * 1024;
constexpr std::chrono::milliseconds kSlice{100};

}  // namespace

class IoQueue {
 public:
  static IoQueue& Instance() {
    static IoQueue* queue = new IoQueue;  // never destroyed: its threads may outlive main
    return *queue;
  }

  void Start(const std::shared_ptr<IoCall>& call) {
    if (Offer(call)) return;
    std::exception_ptr failure;
    try {
      call->Run();  // no thread to run it: the walk goes on without a bound
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard<std::mutex> hold(call->lock_);
    call->failure_ = std::move(failure);
    call->done_ = true;
  }

  IoOutcome Await(const std::shared_ptr<IoCall>& call,
                  std::chrono::steady_clock::time_point deadline, DriveHealth* health) {
    std::unique_lock<std::mutex> hold(call->lock_);
    while (!call->done_) {
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline || (health != nullptr && health->Stuck())) {
        call->claimed_.store(true, std::memory_order_release);  // if still queued, never run
        if (health != nullptr) health->MarkStuck();
        return IoOutcome::TimedOut;
      }
      call->ended_.wait_for(hold,
                            std::min<std::chrono::steady_clock::duration>(deadline - now, kSlice));
    }
    if (call->failure_) std::rethrow_exception(call->failure_);
    return IoOutcome::Done;
  }

  std::size_t Threads() {
    std::lock_guard<std::mutex> hold(lock_);
    return threads_;
  }

 private:
  // Queues call and makes sure a thread will take it; false when no thread can.
  bool Offer(const std::shared_ptr<IoCall>& call) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      queue_.push_back(call);
      if (idle_ >= queue_.size()) {  // an idle thread for each queued call, this one included
        wake_.notify_one();
        return true;
      }
      if (threads_ >= kMaxIoThreads) return true;  // waits for a thread, within its bound
      ++threads_;
    }
    if (StartDetachedThread(kIoStackBytes, [this] { Serve(); })) return true;
    std::lock_guard<std::mutex> hold(lock_);
    --threads_;
    if (threads_ > 0) return true;  // a running thread takes it when it is free
    // Still queued, as nobody else can take it: the caller runs it itself.
    queue_.erase(std::find(queue_.begin(), queue_.end(), call));
    return false;
  }

  [[noreturn]] void Serve() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      while (queue_.empty()) {
        ++idle_;
        wake_.wait(hold);
        --idle_;
      }
      std::shared_ptr<IoCall> call = std::move(queue_.front());
      queue_.pop_front();
      hold.unlock();
      if (!call->claimed_.exchange(true, std::memory_order_acq_rel)) {
        std::exception_ptr failure;
        try {
          call->Run();
        } catch (...) {
          failure = std::current_exception();
        }
        std::lock_guard<std::mutex> ended(call->lock_);
        call->failure_ = std::move(failure);
        call->done_ = true;
        call->ended_.notify_all();
      }
      call.reset();  // a call left behind is destroyed here
      hold.lock();
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<IoCall>> queue_;
  std::size_t idle_ = 0;
  std::size_t threads_ = 0;
};

IoOutcome CallBounded(const std::shared_ptr<IoCall>& call, std::chrono::milliseconds bound,
                      DriveHealth* health) {
  if (health != nullptr && health->Stuck()) return IoOutcome::TimedOut;
  auto deadline = std::chrono::steady_clock::now() + bound;
  IoQueue::Instance().Start(call);
  return IoQueue::Instance().Await(call, deadline, health);
}

void StartCall(const std::shared_ptr<IoCall>& call) { IoQueue::Instance().Start(call); }

IoOutcome AwaitCall(const std::shared_ptr<IoCall>& call,
                    std::chrono::steady_clock::time_point deadline, DriveHealth* health) {
  return IoQueue::Instance().Await(call, deadline, health);
}

std::size_t IoThreads() { return IoQueue::Instance().Threads(); }

}  // namespace trovik::platform
