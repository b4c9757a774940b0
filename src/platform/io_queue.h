// Calls that a drive may hold without end, run on threads that hold nothing else.
//
// A thread of the walk carries on its stack the frames of other directories' work (the nested
// loops wait on it), so it must never enter a call that the kernel may hold for good: a FUSE
// request the daemon has read, a share whose server went away. Such a call runs on an I/O
// thread, which holds nothing but that call, while the caller waits for it at most a bound. A
// call that passes the bound is left to its I/O thread, which finishes it whenever the kernel
// lets it go (perhaps never) and then frees what the call owns; the caller goes on at once, and
// the drive is marked stuck, so that its later calls fail at once instead of holding more threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

namespace trovik::platform {

// How long a run waits for one file-system call before it takes the call for failed. No healthy
// drive takes that long; network clients give up on a server after times of this order (an SMB
// or NFS client's own time-outs are tens of seconds), so a drive still silent then is gone.
inline constexpr std::chrono::milliseconds kDefaultFileSystemBound{30000};

// The calls a drive has in flight, and whether it still answers: shared by the drive and by its
// calls, which may outlive it on an I/O thread that the kernel holds.
struct DriveShare;

// One of the calls a drive may have in flight at once (DriveHealth::AwaitTurn), given back as it
// goes: a call holds its turn until its I/O thread is done with it, so a drive whose calls the
// kernel holds keeps no more threads, and no more of what its calls hold, than its turns.
class DriveTurn {
 public:
  DriveTurn() = default;
  explicit DriveTurn(std::shared_ptr<DriveShare> share) : share_(std::move(share)) {}
  DriveTurn(DriveTurn&& other) noexcept : share_(std::move(other.share_)) {}
  DriveTurn& operator=(DriveTurn&& other) noexcept {
    DriveTurn old(std::move(*this));
    share_ = std::move(other.share_);
    return *this;
  }
  ~DriveTurn();
  explicit operator bool() const { return share_ != nullptr; }

 private:
  std::shared_ptr<DriveShare> share_;
};

// The most calls one drive has in flight at once, unless told otherwise: a drive that stops
// answering holds no more threads than this, and a slow drive's walk still overlaps enough
// requests (a FUSE drive at 1 ms a request walks 1.36 times slower at 64, level at 128).
inline constexpr std::size_t kMostCallsPerDrive = 128;

// How the listings of one drive wait on it, and whether it still answers. Listings on a drive
// that may hold a call for good (a network or FUSE file system, a removable or optical drive) go
// through the I/O queue with the drive's bound, at most mostInFlight at once; the others run
// inline. Once a request of the drive has gone unanswered for the bound, it is stuck for the rest
// of the run. Safe to read, mark and take turns of from any thread.
class DriveHealth {
 public:
  DriveHealth() : DriveHealth(kDefaultFileSystemBound, true) {}
  DriveHealth(std::chrono::milliseconds bound, bool mayHang,
              std::size_t mostInFlight = kMostCallsPerDrive);
  DriveHealth(const DriveHealth&) = delete;
  DriveHealth& operator=(const DriveHealth&) = delete;

  std::chrono::milliseconds Bound() const { return bound_; }
  bool MayHang() const { return mayHang_; }
  bool Stuck() const;
  // Marks the drive stuck and lets every waiter for a turn go.
  void MarkStuck();
  // A turn for one call, once the drive has fewer than its most calls in flight; empty once the
  // drive is stuck (a waiter leaves within a tenth of a second of that).
  DriveTurn AwaitTurn();
  // A turn if the drive has room for one more call now and is not stuck; else empty, at once.
  DriveTurn TryTurn();

 private:
  const std::chrono::milliseconds bound_;
  const bool mayHang_;
  const std::shared_ptr<DriveShare> share_;
};

// Told true before a caller waits for a drive's turn or for descriptor units, and false once it
// has them or gives up: a wait on the tool's own limit, not on the drive, for which the walk's
// pool adds no thread (one added would wait as well). None until set; may be set at any time.
using TurnWaitHook = void (*)(bool waiting);
void SetTurnWaitHook(TurnWaitHook hook);

// One wait on the tool's own limit (a drive's turn, descriptor units): the hook is told true at
// the first Begin and false as this goes out of scope; one that never begins costs nothing. On
// an I/O thread that tells a call's Then, the thread counts as busy meanwhile, so the calls it
// would have come for next get another thread.
class ToolWait {
 public:
  ToolWait() = default;
  ToolWait(const ToolWait&) = delete;
  ToolWait& operator=(const ToolWait&) = delete;
  ~ToolWait() {
    if (hook_ != nullptr) hook_(false);
    if (lent_) EndLending();
  }
  void Begin();

 private:
  void EndLending();
  TurnWaitHook hook_ = nullptr;
  bool lent_ = false;
};

enum class IoOutcome {
  Done,      // Run returned; what it wrote is visible to the caller
  TimedOut,  // the bound passed first, or the drive was stuck: the call is the I/O thread's now
};

// A call for an I/O thread: the derived type holds everything Run reads and writes, and its
// destructor lets go of whatever Run produced that the caller did not take (a descriptor, say),
// because a call left behind is destroyed on its I/O thread once Run returns, long after the
// caller has gone. A failure that escapes Run is raised to the caller that awaits it.
class IoCall {
 public:
  IoCall() = default;
  IoCall(const IoCall&) = delete;
  IoCall& operator=(const IoCall&) = delete;
  virtual ~IoCall() = default;
  virtual void Run() = 0;

  // Run calls this after each request the drive answered, before it makes the next: the bound
  // counts from here again, so a drive that answers many requests slowly is never taken for one
  // that stopped. Costs a clock read.
  void Answered();

  // Whether a request of this call has gone unanswered for bound (never while it waits for a
  // thread): for a watcher of calls that no caller awaits (IoQueue::Post).
  bool Overdue(std::chrono::milliseconds bound) const;

  // For a call no caller awaits: told on the thread that ran it, once Run has returned and the
  // call is done, before that thread takes another call. Not told of a call given up before it
  // ran.
  class Then {
   public:
    virtual void Ran(IoCall& call) = 0;

   protected:
    ~Then() = default;
  };
  void SetThen(std::shared_ptr<Then> then) { then_ = std::move(then); }

 protected:
  // Told on the caller's thread once it has left the call to the thread that runs it (the bound
  // passed, or the drive is stuck), while Run may still go on there: what the call holds only
  // for requests it may never get to can be let go now.
  virtual void Left() {}

 public:
  // Gives the drive's turn back before the call is destroyed: once its requests are over, the
  // drive has room for another call while this one's results wait to be taken. Only by the one
  // thread that has the call then.
  void EndTurn() { turn_ = DriveTurn(); }

 private:
  friend class IoQueue;
  friend void GiveTurn(IoCall&, DriveTurn);
  friend bool CallDoneBy(const std::shared_ptr<IoCall>&, std::chrono::steady_clock::time_point);
  DriveTurn turn_;  // first in, last out: given back once the call is done with
  // When the request now with the drive was made, in steady-clock ticks; 0 while the call waits
  // in the tool (for a thread), which never counts against the drive.
  std::atomic<std::int64_t> asked_{0};
  std::mutex lock_;
  std::condition_variable ended_;
  bool done_ = false;                 // guarded by lock_
  std::exception_ptr failure_;        // what escaped Run; written before done_
  std::atomic<bool> claimed_{false};  // by the thread that runs it, or by a caller that gave up
  bool abandoned_ = false;            // its caller gave up while a thread ran it; guarded by lock_
  std::shared_ptr<Then> then_;        // set before the call is posted
};

// Hands call a turn its caller took before it made the call (so that what the call holds is
// taken only once the drive has room for it).
void GiveTurn(IoCall& call, DriveTurn turn);

// Enough for every thread of the walk to wait on a stuck drive at once, twice over; each held
// thread keeps a small stack.
inline constexpr std::size_t kMaxIoThreads = 1024;

// The I/O threads and the calls waiting for them, with the most threads it may start given.
// The tool has one (Tool); a test makes its own. Safe from any thread.
class IoQueue {
 public:
  explicit IoQueue(std::size_t mostThreads = kMaxIoThreads);
  // Its idle threads leave; a thread still in a call (perhaps held for good) leaves once the
  // call returns. Every call must have been awaited.
  ~IoQueue();
  IoQueue(const IoQueue&) = delete;
  IoQueue& operator=(const IoQueue&) = delete;

  // The tool's own, never destroyed: its threads may outlive main.
  static IoQueue& Tool();

  // Runs call->Run() on an I/O thread and waits until it returns, one of its requests has gone
  // unanswered for bound, or health turns stuck (a request of another call on the drive passed
  // the bound); a failure that escaped Run is raised here. The bound counts from when an I/O
  // thread takes the call, and again from each Answered, never while the call waits for a thread
  // or for a turn. With health given, the call first waits for a turn of the drive (unless handed
  // one by GiveTurn); a call on a drive stuck before it runs is not run at all. On TimedOut
  // health is marked stuck (when given). I/O threads are started as they are needed, one per
  // call in flight beyond the idle ones, up to the most given; should the system refuse even the
  // first, or should every I/O thread be held by a call its caller gave up on with no other to be
  // started, Run runs on the calling thread, without a bound.
  IoOutcome Call(const std::shared_ptr<IoCall>& call, std::chrono::milliseconds bound,
                 DriveHealth* health);

  // The same in two steps, for callers that wait on several calls at once: Start offers call to
  // an I/O thread (or, should the system refuse even the first, runs it on the calling thread);
  // Await waits for it with the bound and outcomes of Call, but no turn. Each call is started
  // once and awaited once, by one thread.
  void Start(const std::shared_ptr<IoCall>& call);
  IoOutcome Await(const std::shared_ptr<IoCall>& call, std::chrono::milliseconds bound,
                  DriveHealth* health);

  // For calls that no caller waits on, many in flight at once: Post queues call for an I/O thread
  // and starts one if none is free, and never runs it on the calling thread; once it has run, its
  // Then is told, on that thread. Whoever watches the calls gives up on one (GiveUp), for
  // instance when it is Overdue, and runs one itself when no thread can come for it
  // (RunIfNoThreadComes). Each call is posted once.
  void Post(const std::shared_ptr<IoCall>& call);
  // Leaves call to the thread that runs it (perhaps held for good), or, still queued, unrun; its
  // Then is then told only if its Run has begun. Nothing once it is done.
  void GiveUp(const std::shared_ptr<IoCall>& call);
  // Runs call on the calling thread, without a bound, and tells its Then, if it is still queued
  // and no I/O thread can come for it (ran only through call, as Await would); true if it ran.
  bool RunIfNoThreadComes(const std::shared_ptr<IoCall>& call);

  // I/O threads started so far, and not yet left (for tests and diagnostics).
  std::size_t Threads() const;

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the threads, which may outlive the queue
};

// Waits until call is done or until passes, whichever comes first, and never gives up on the
// call: true when it is done (IoQueue::Await then returns at once).
bool CallDoneBy(const std::shared_ptr<IoCall>& call, std::chrono::steady_clock::time_point until);

}  // namespace trovik::platform
