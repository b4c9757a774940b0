// The I/O threads behind IoQueue::Call.
//
// The protocol:
// - The queue holds a reference to each call not yet taken; an I/O thread that takes one holds
//   it while it runs, the caller holds its own until it returns. So a call left behind lives
//   until its Run returns, and is destroyed on the I/O thread.
// - claimed_ decides who a call belongs to: the I/O thread that claims it runs it; a caller
//   that gives up claims it too, so a call still queued is never run after its caller left (its
//   thread finds it claimed and drops it). done_ is written under the call's lock and waited for
//   on its condition, so the caller sees everything Run wrote.
// - free_ counts the I/O threads that will look at the queue before they wait on it: those
//   waiting, woken or not, those starting, and those coming back from a call, counted before
//   that call's caller is told it ended (so the caller's next call finds the thread). A call is
//   queued under the queue's lock; while the free threads are at least as many as the queued
//   calls, one is woken, else a thread is started. So every queued call has a thread coming for
//   it, and the threads never outnumber the calls in flight (some of which the kernel may hold
//   for good) plus those that were once in flight at the same time.
// - asked_ is 0 while a call waits for a thread; the thread that claims it stores the time, and
//   Run stores it again after each answered request. A caller counts the bound from the last
//   time stored, so the tool's own waits (for a thread, a turn, a descriptor) never count against
//   the drive, and a drive that answers each request within the bound is never taken for stuck.
// - A queued call whose caller finds no thread can come for it (every I/O thread runs a call its
//   caller left, and none can be started) is claimed by that caller and run on its own thread,
//   without a bound: the tool's limits never fail a healthy drive's listing.
// - A caller waits in slices, so that a call on a drive that another call found stuck gives up
//   within a slice instead of waiting out its own bound, and sees a request's start in time.
// - A posted call (Post) has no caller waiting: its Then is told on the thread that ran it, which
//   counts as free by then, as it comes back to the queue next; should the Then wait on the tool
//   (ToolWait), the thread counts as busy meanwhile and a thread is started for what it was
//   counted for. Its watcher gives up on it (GiveUp, as Await does past the bound) and runs it
//   itself where no thread can come (RunIfNoThreadComes).
// - A drive's turns are counted in its DriveShare, which the drive and each call holding a turn
//   share: a call hands its turn back when it is destroyed, on whichever thread lets go of it
//   last, perhaps long after the drive's walk ended.
#include "platform/io_queue.h"

#include <algorithm>
#include <deque>

#include "platform/threads.h"

namespace trovik::platform {

namespace {

// An I/O thread runs one system call at a time, in a frame of a few KiB.
constexpr std::size_t kIoStackBytes = 256 * 1024;
constexpr std::chrono::milliseconds kSlice{100};

std::int64_t Now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

}  // namespace

struct DriveShare {
  explicit DriveShare(std::size_t most) : mostInFlight(most == 0 ? 1 : most) {}
  const std::size_t mostInFlight;
  std::atomic<bool> stuck{false};
  std::mutex lock;
  std::condition_variable changed;
  std::size_t inFlight = 0;  // turns handed out and not yet given back; guarded by lock
};

DriveTurn::~DriveTurn() {
  if (share_ == nullptr) return;
  std::lock_guard<std::mutex> hold(share_->lock);
  --share_->inFlight;
  share_->changed.notify_one();
}

DriveHealth::DriveHealth(std::chrono::milliseconds bound, bool mayHang, std::size_t mostInFlight)
    : bound_(bound), mayHang_(mayHang), share_(std::make_shared<DriveShare>(mostInFlight)) {}

bool DriveHealth::Stuck() const { return share_->stuck.load(std::memory_order_acquire); }

void DriveHealth::MarkStuck() {
  if (share_->stuck.exchange(true, std::memory_order_acq_rel)) return;
  std::lock_guard<std::mutex> hold(share_->lock);
  share_->changed.notify_all();
}

namespace {
std::atomic<TurnWaitHook> turnWaitHook{nullptr};

// What an I/O thread that tells a call's Then lends its queue while it waits on the tool.
class Lender {
 public:
  virtual void Busy() = 0;
  virtual void Free() = 0;

 protected:
  ~Lender() = default;
};
// The queue whose I/O thread this is, while it tells a call's Then (counted free meanwhile).
thread_local Lender* thenOnThisThread = nullptr;
}  // namespace

void SetTurnWaitHook(TurnWaitHook hook) { turnWaitHook.store(hook, std::memory_order_release); }

void ToolWait::Begin() {
  if (hook_ == nullptr && (hook_ = turnWaitHook.load(std::memory_order_acquire)) != nullptr) {
    hook_(true);
  }
  if (!lent_ && thenOnThisThread != nullptr) {
    lent_ = true;
    thenOnThisThread->Busy();
  }
}

void ToolWait::EndLending() { thenOnThisThread->Free(); }

DriveTurn DriveHealth::AwaitTurn() {
  std::unique_lock<std::mutex> hold(share_->lock);
  {
    ToolWait wait;
    // The stuck mark is set without the lock, so the wait is in slices.
    while (share_->inFlight >= share_->mostInFlight && !Stuck()) {
      wait.Begin();
      share_->changed.wait_for(hold, kSlice);
    }
  }
  if (Stuck()) return DriveTurn();
  ++share_->inFlight;
  return DriveTurn(share_);
}

DriveTurn DriveHealth::TryTurn() {
  std::lock_guard<std::mutex> hold(share_->lock);
  if (Stuck() || share_->inFlight >= share_->mostInFlight) return DriveTurn();
  ++share_->inFlight;
  return DriveTurn(share_);
}

void IoCall::Answered() { asked_.store(Now(), std::memory_order_release); }

bool IoCall::Overdue(std::chrono::milliseconds bound) const {
  std::int64_t asked = asked_.load(std::memory_order_acquire);
  return asked != 0 &&
         Now() - asked >=
             std::chrono::duration_cast<std::chrono::steady_clock::duration>(bound).count();
}

struct IoQueue::State final : Lender, std::enable_shared_from_this<IoQueue::State> {
  explicit State(std::size_t most) : mostThreads(most == 0 ? 1 : most) {}

  void Start(const std::shared_ptr<IoCall>& call) {
    if (Offer(call)) return;
    std::lock_guard<std::mutex> hold(call->lock_);
    RunHere(*call);
  }

  IoOutcome Await(const std::shared_ptr<IoCall>& call, std::chrono::milliseconds bound,
                  DriveHealth* health) {
    const std::int64_t boundTicks =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(bound).count();
    std::unique_lock<std::mutex> hold(call->lock_);
    for (bool waited = false; !call->done_; waited = true) {
      std::int64_t asked = call->asked_.load(std::memory_order_acquire);
      std::int64_t now = Now();
      bool late = asked != 0 && now - asked >= boundTicks;
      if (late || (health != nullptr && health->Stuck())) {
        bool left = call->claimed_.exchange(true, std::memory_order_acq_rel);
        if (left) {
          call->abandoned_ = true;  // its thread runs it on, perhaps for good
          held_.fetch_add(1, std::memory_order_relaxed);
        }  // else still queued: never run
        hold.unlock();
        if (left) call->Left();
        if (health != nullptr) health->MarkStuck();
        return IoOutcome::TimedOut;
      }
      if (asked == 0 && waited && NoThreadComes() &&
          !call->claimed_.exchange(true, std::memory_order_acq_rel)) {
        RunHere(*call);
        break;
      }
      std::chrono::steady_clock::duration left(asked == 0 ? boundTicks : asked + boundTicks - now);
      call->ended_.wait_for(hold, std::min<std::chrono::steady_clock::duration>(left, kSlice));
    }
    if (call->failure_) std::rethrow_exception(call->failure_);
    return IoOutcome::Done;
  }

  void Post(const std::shared_ptr<IoCall>& call) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      queue_.push_back(call);
      if (free_ >= queue_.size()) {
        wake_.notify_one();
        return;
      }
      if (threads_ >= mostThreads) return;
      ++threads_;
      ++free_;
    }
    // Should none start, it stays queued: a running thread takes it, or its watcher runs it
    // (RunIfNoThreadComes).
    StartCounted();
  }

  void GiveUp(const std::shared_ptr<IoCall>& call) {
    std::unique_lock<std::mutex> hold(call->lock_);
    if (call->done_) return;
    bool left = call->claimed_.exchange(true, std::memory_order_acq_rel);
    if (left) {
      call->abandoned_ = true;
      held_.fetch_add(1, std::memory_order_relaxed);
    }
    hold.unlock();
    if (left) call->Left();
  }

  bool RunIfNoThreadComes(const std::shared_ptr<IoCall>& call) {
    if (call->claimed_.load(std::memory_order_acquire) || !NoThreadComes() ||
        call->claimed_.exchange(true, std::memory_order_acq_rel)) {
      return false;
    }
    {
      std::lock_guard<std::mutex> hold(call->lock_);
      RunHere(*call);
    }
    if (call->then_) call->then_->Ran(*call);
    return true;
  }

  std::size_t Threads() {
    std::lock_guard<std::mutex> hold(lock_);
    return threads_;
  }

  // The thread telling a Then waits on the tool (ToolWait): no longer free until Free, and a
  // thread is started for a queued call that it was counted for.
  void Busy() override {
    {
      std::lock_guard<std::mutex> hold(lock_);
      --free_;
      if (free_ >= queue_.size() || threads_ >= mostThreads) return;
      ++threads_;
      ++free_;
    }
    StartCounted();
  }
  void Free() override {
    std::lock_guard<std::mutex> hold(lock_);
    ++free_;
  }

  // Lets the idle threads go, and each busy one once its call returns.
  void Close() {
    std::lock_guard<std::mutex> hold(lock_);
    closing_ = true;
    wake_.notify_all();
  }

  // Runs call on the calling thread, without a bound, for want of an I/O thread; the caller holds
  // the call's lock.
  static void RunHere(IoCall& call) {
    std::exception_ptr failure;
    try {
      call.Run();
    } catch (...) {
      failure = std::current_exception();
    }
    call.failure_ = std::move(failure);
    call.done_ = true;
  }

  // Whether a queued call waits for a thread that may never come: every I/O thread runs a call
  // that its caller gave up on (the kernel may hold them all for good), and no other thread can
  // be started (a process limit, or mostThreads). A thread that can be started is, for the
  // queue's front.
  bool NoThreadComes() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (queue_.empty() || threads_ > held_.load(std::memory_order_relaxed)) return false;
      if (threads_ >= mostThreads) return true;
      ++threads_;
      ++free_;
    }
    return !StartCounted();
  }

  // Starts an I/O thread already counted (threads_ and free_ raised under the lock), or takes
  // the count back when the system refuses it: false then.
  bool StartCounted() {
    if (StartDetachedThread(kIoStackBytes, [self = shared_from_this()] { self->Serve(); })) {
      return true;
    }
    std::lock_guard<std::mutex> hold(lock_);
    --threads_;
    --free_;
    return false;
  }

  // Queues call and makes sure a thread will take it; false when no thread can.
  bool Offer(const std::shared_ptr<IoCall>& call) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      queue_.push_back(call);
      if (free_ >= queue_.size()) {  // a free thread for each queued call, this one included
        wake_.notify_one();
        return true;
      }
      if (threads_ >= mostThreads) return true;  // waits for a thread, within its bound
      ++threads_;
      ++free_;
    }
    if (StartCounted()) return true;
    std::lock_guard<std::mutex> hold(lock_);
    if (threads_ > 0) return true;  // a running thread takes it when it is free
    // Still queued, as nobody else can take it: the caller runs it itself.
    queue_.erase(std::find(queue_.begin(), queue_.end(), call));
    return false;
  }

  void Serve() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      while (queue_.empty() && !closing_) wake_.wait(hold);
      if (queue_.empty()) {  // closing, and nothing left for it
        --threads_;
        --free_;
        return;
      }
      std::shared_ptr<IoCall> call = std::move(queue_.front());
      queue_.pop_front();
      --free_;
      hold.unlock();
      const bool mine = !call->claimed_.exchange(true, std::memory_order_acq_rel);
      std::exception_ptr failure;
      if (mine) {
        call->Answered();  // with the drive from now on
        try {
          call->Run();
        } catch (...) {
          failure = std::current_exception();
        }
      }
      hold.lock();
      ++free_;
      hold.unlock();
      if (mine) {
        {
          std::lock_guard<std::mutex> ended(call->lock_);
          call->failure_ = std::move(failure);
          call->done_ = true;
          call->ended_.notify_all();
          if (call->abandoned_) held_.fetch_sub(1, std::memory_order_relaxed);
        }
        // Counted free already: the first call its Then posts waits for this thread, which
        // comes for it next, rather than start one more.
        if (call->then_) {
          thenOnThisThread = this;
          call->then_->Ran(*call);
          thenOnThisThread = nullptr;
        }
      }
      call.reset();  // a call left behind is destroyed here
      hold.lock();
    }
  }

  const std::size_t mostThreads;
  std::mutex lock_;
  std::condition_variable wake_;
  bool closing_ = false;  // guarded by lock_
  std::deque<std::shared_ptr<IoCall>> queue_;
  std::size_t free_ = 0;
  std::size_t threads_ = 0;
  // Threads running a call whose caller gave up on it; counted by that caller, under the call's
  // lock, and let go by the thread as the call ends, under it too.
  std::atomic<std::size_t> held_{0};
};

IoQueue::IoQueue(std::size_t mostThreads) : state_(std::make_shared<State>(mostThreads)) {}

IoQueue::~IoQueue() { state_->Close(); }

IoQueue& IoQueue::Tool() {
  static IoQueue* queue =
      new IoQueue(kMaxIoThreads);  // never destroyed: its threads may outlive main
  return *queue;
}

IoOutcome IoQueue::Call(const std::shared_ptr<IoCall>& call, std::chrono::milliseconds bound,
                        DriveHealth* health) {
  if (health != nullptr) {
    if (!call->turn_) call->turn_ = health->AwaitTurn();
    if (!call->turn_) return IoOutcome::TimedOut;  // stuck: not run at all
  }
  state_->Start(call);
  return state_->Await(call, bound, health);
}

void IoQueue::Start(const std::shared_ptr<IoCall>& call) { state_->Start(call); }

void IoQueue::Post(const std::shared_ptr<IoCall>& call) { state_->Post(call); }

void IoQueue::GiveUp(const std::shared_ptr<IoCall>& call) { state_->GiveUp(call); }

bool IoQueue::RunIfNoThreadComes(const std::shared_ptr<IoCall>& call) {
  return state_->RunIfNoThreadComes(call);
}

IoOutcome IoQueue::Await(const std::shared_ptr<IoCall>& call, std::chrono::milliseconds bound,
                         DriveHealth* health) {
  return state_->Await(call, bound, health);
}

std::size_t IoQueue::Threads() const { return state_->Threads(); }

void GiveTurn(IoCall& call, DriveTurn turn) { call.turn_ = std::move(turn); }

bool CallDoneBy(const std::shared_ptr<IoCall>& call, std::chrono::steady_clock::time_point until) {
  std::unique_lock<std::mutex> hold(call->lock_);
  return call->ended_.wait_until(hold, until, [&] { return call->done_; });
}

}  // namespace trovik::platform
