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
#include <exception>
#include <memory>
#include <mutex>

namespace trovik::platform {

// How long a run waits for one file-system call before it takes the call for failed. No healthy
// drive takes that long; network clients give up on a server after times of this order (an SMB
// or NFS client's own time-outs are tens of seconds), so a drive still silent then is gone.
inline constexpr std::chrono::milliseconds kDefaultFileSystemBound{30000};

// How the listings of one drive wait on it, and whether it still answers. Listings on a drive
// that may hold a call for good (a network or FUSE file system, a removable or optical drive) go
// through the I/O queue with the drive's bound; the others run inline. Once a call on the drive
// has passed the bound, it is stuck for the rest of the run. Safe to read and mark from any
// thread.
class DriveHealth {
 public:
  DriveHealth() = default;
  DriveHealth(std::chrono::milliseconds bound, bool mayHang) : bound_(bound), mayHang_(mayHang) {}
  DriveHealth(const DriveHealth&) = delete;
  DriveHealth& operator=(const DriveHealth&) = delete;

  std::chrono::milliseconds Bound() const { return bound_; }
  bool MayHang() const { return mayHang_; }
  bool Stuck() const { return stuck_.load(std::memory_order_acquire); }
  void MarkStuck() { stuck_.store(true, std::memory_order_release); }

 private:
  const std::chrono::milliseconds bound_ = kDefaultFileSystemBound;
  const bool mayHang_ = true;
  std::atomic<bool> stuck_{false};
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

 private:
  friend class IoQueue;
  std::mutex lock_;
  std::condition_variable ended_;
  bool done_ = false;                 // guarded by lock_
  std::exception_ptr failure_;        // what escaped Run; written before done_
  std::atomic<bool> claimed_{false};  // by the thread that runs it, or by a caller that gave up
};

enum class IoOutcome {
  Done,      // Run returned; what it wrote is visible to the caller
  TimedOut,  // the bound passed first, or the drive was stuck: the call is the I/O thread's now
};

// Runs call->Run() on an I/O thread and waits until it returns, bound passes, or health turns
// stuck (another call on the drive passed its bound); a failure that escaped Run is raised
// here. A call on a drive already stuck is not run
// at all. On TimedOut health is marked stuck (when given). I/O threads are started as they are
// needed, one per call in flight beyond the idle ones, up to kMaxIoThreads; should the system
// refuse even the first, Run runs on the calling thread, without a bound. Safe from any thread.
IoOutcome CallBounded(const std::shared_ptr<IoCall>& call, std::chrono::milliseconds bound,
                      DriveHealth* health);

// Enough for every thread of the walk to wait on a stuck drive at once, twice over; each held
// thread keeps a small stack.
inline constexpr std::size_t kMaxIoThreads = 1024;

// The same in two steps, for callers that wait on several calls at once: StartCall offers call
// to an I/O thread (or, should the system refuse even the first, runs it on the calling thread);
// AwaitCall waits for it until deadline, with the outcomes of CallBounded. Each call is started
// once and awaited once, by one thread.
void StartCall(const std::shared_ptr<IoCall>& call);
IoOutcome AwaitCall(const std::shared_ptr<IoCall>& call,
                    std::chrono::steady_clock::time_point deadline, DriveHealth* health);

// I/O threads started so far (for tests and diagnostics).
std::size_t IoThreads();

}  // namespace trovik::platform
