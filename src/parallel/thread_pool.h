// The threads of the pool: one context for every thread that ever used it, the pool itself (the
// registry of contexts, the idle list, the workers and the monitor that grows them), and how a
// thread waits for work it handed out, helping meanwhile.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>

#include "parallel/growth.h"
#include "parallel/pool_testing.h"
#include "parallel/task.h"
#include "parallel/task_queue.h"
#include "platform/threads.h"

namespace trovik::parallel::detail {

// Why so many: a context is never freed, so every thread that ever used the pool keeps its slot
// for the life of the process. The bound must hold the 512 workers that waits on devices may
// bring about, the workers added for lack of stack (one per some 500 levels of a deep tree: 8128
// of them nest 4 million levels, with 4 GiB of stack reserved) and 64 slots for threads outside
// the pool. A fixed array lets thieves and the monitor read it without a lock and publishing
// allocate nothing; it costs 64 KiB.
inline constexpr std::size_t kMaxContexts = 8192;

// Threads that use the pool, have not ended and are not asleep in Park: those that compute, and
// those that wait on a device. A push wakes a sleeper only while fewer than the processors are
// awake, so a pool that grew on a slow drive does not crowd the processors on a fast one.
inline std::atomic<int> awakeThreads{0};

// The most threads awake the monitor's cap allows (growth.h, NextCap); 0: no cap.
inline std::atomic<int> awakeCap{0};

// While more threads are awake than the cap, naps in place, 0.5 ms at a time, counted asleep
// meanwhile: one thread naps for each one beyond the cap (a compare-and-swap on awakeThreads). The
// caller keeps whatever it is part of (a loop, a wait), so no protocol changes, and a nap needs
// no wake. Costs one load while there is no cap.
void NapWhileOverCap();

// One per thread that ever used the pool (workers, the main thread, test threads): its queue,
// its parker and what the monitor reads of it. Never freed, so waking a thread that has moved on
// is always safe.
struct ThreadContext {
  TaskQueue queue;
  Parker parker;
  bool idle = false;    // on the pool's idle list; guarded by the pool's idleLock
  bool worker = false;  // a thread the pool started; set before the context is published
  // Read by the monitor, written by the owner only; relaxed, as they only steer growth.
  std::atomic<std::uint32_t> sectionTick{0};   // the tick the open section began in; 0: none
  std::atomic<std::uint32_t> sectionsDone{0};  // sections ended, counted by the owner
  std::atomic<bool> parked{false};             // asleep in Park
  std::atomic<bool> retired{false};            // its thread (one outside the pool) has ended
  std::atomic<bool> waitsOnTool{false};        // in its section, waiting for a drive's turn
  std::uint64_t threadId = 0;  // the system's id of its thread, set as it is published
  // The monitor's own: the section it last asked the system about, when, and the answer.
  std::uint32_t askedSection = 0;
  std::uint32_t askedTick = 0;
  bool wasOnProcessor = false;
  platform::ThreadAsk ask;

  // Sleeps until woken; the owner only. Counted as asleep meanwhile.
  void Park();
  // Counts the thread awake again; whichever of waker and sleeper comes first does it.
  void Woken();
};

// The process-wide pool: made at its first use, never destroyed, so its threads may still be
// running when the process ends. Every member may be called from any thread, on the calling
// thread's own context where it takes one.
class Pool {
 public:
  static Pool& Instance() {
    static Pool* pool = new Pool();  // never destroyed: workers may run until the process ends
    return *pool;
  }

  // -- Registry --

  // The calling thread's context, made and published at its first use.
  ThreadContext& Current();

  // Newest task of the caller's own queue, else the oldest of another's.
  TaskRef FindWork(ThreadContext& self);

  // Tasks queued and not yet taken.
  std::size_t Queued() const;

  // -- Idle list --

  // Queues task on the caller's own queue and wakes one sleeping thread to take it. False, with
  // nothing queued, if the queue could not grow.
  bool PushAndWake(ThreadContext& self, TaskRef task);

  // Puts the caller on the idle list, where PushAndWake finds it. The caller must look for work
  // (or re-check what it waits for) once more before it parks, then call LeaveIdle.
  void EnterIdle(ThreadContext& self);

  // False if a waker took the caller off the list (it was woken to take work).
  bool LeaveIdle(ThreadContext& self);

  // A waiter was woken to take work but leaves, its own wait being over: the wake goes on to
  // another thread, so the work it was meant for is not left queued while its owner waits
  // without stack.
  void PassWake();

  // A thread is about to block without helping (its stack is low) while work it queued waits
  // for another thread: wake an idle one, or add a thread when none is idle. False when neither
  // worked and no other worker is left that will look for work later: nobody would ever take the
  // work then. The caller must be counted in lowStackWorkers_ already.
  bool NeedHelp();

  // Counts a worker that waits without stack to help, so that NeedHelp knows who is left.
  void EnterLowStackWait(ThreadContext& self);
  void LeaveLowStackWait(ThreadContext& self);

  // -- Growth --

  // The monitor's tick count; never 0.
  std::uint32_t Tick() const { return tick_.load(std::memory_order_relaxed); }

  // A section opened: wakes the monitor if it sleeps and work is queued.
  void SectionOpened();
  // Wakes the monitor if it sleeps.
  void WakeMonitor();

  // Worker threads started so far.
  std::size_t Workers() const { return workers_.load(std::memory_order_relaxed); }

 private:
  Pool();
  explicit Pool(std::optional<testing::PoolSize> size);

  ThreadContext* Publish(ThreadContext* context);
  // The threads awake growth may reach: the climb's ceiling, under the cap where there is one.
  unsigned Ceiling() const {
    return cap_.cap != 0 ? std::min(climb_.ceiling, cap_.cap) : climb_.ceiling;
  }
  bool SeenOnProcessor(ThreadContext& context, std::uint32_t section, std::uint32_t now, int& asks);
  bool WakeOne();
  bool StartWorker();
  [[noreturn]] void WorkerLoop(ThreadContext* context);
  Census Count(std::uint32_t now, bool ask);
  void Grow(const Census& census, std::uint32_t now);
  void CloseEpoch(const Census& census);
  // Puts the cap in force; a try begins to settle.
  void SetCap(const Cap& cap, std::chrono::steady_clock::time_point now);
  [[noreturn]] void MonitorLoop();

  // The registry.
  std::atomic<ThreadContext*> contexts_[kMaxContexts] = {};
  std::atomic<std::size_t> reservedCount_{0};
  std::atomic<std::size_t> contextCount_{0};
  std::atomic<std::size_t> stealCursor_{0};

  // The idle list.
  std::mutex idleLock_;
  std::vector<ThreadContext*> idle_;
  std::atomic<int> idleCount_{0};

  // Growth.
  const unsigned processors_;
  std::atomic<unsigned> workers_{0};     // started and running (workers never end)
  std::atomic<int> lowStackWorkers_{0};  // workers blocked in a wait without stack to help
  std::atomic<std::uint32_t> tick_{1};   // the monitor's tick count; never 0
  std::atomic<bool> monitorParked_{false};
  Parker monitorParker_;
  std::atomic<ThreadContext*> spare_{nullptr};  // made for a thread that could not start

  // The monitor's own.
  LastStep lastStep_;
  Climb climb_;
  Cap cap_;
  Epoch epoch_;
  std::uint32_t epochDone_ = 0;                        // sections ended when the epoch began
  std::chrono::steady_clock::time_point epochStart_;   // 0: no epoch open
  std::chrono::steady_clock::time_point settleStart_;  // when the try now settling was set
};

// Something a thread waits for: done is set once, and the waiter (if any) is woken then.
// Finish stores done, then reads the waiter; a waiter stores itself, then reads done before it
// parks. All four are seq_cst, so one of the two sees the other (on x86-64 a seq_cst load is a
// plain load: the read costs nothing more than an acquire).
class Completion {
 public:
  bool Done() const { return done_.load(std::memory_order_seq_cst); }
  void Finish() {
    done_.store(true, std::memory_order_seq_cst);
    if (ThreadContext* waiter = waiter_.load(std::memory_order_seq_cst)) waiter->parker.Unpark();
  }
  void SetWaiter(ThreadContext* waiter) { waiter_.store(waiter, std::memory_order_seq_cst); }

 private:
  std::atomic<bool> done_{false};
  std::atomic<ThreadContext*> waiter_{nullptr};
};

// Waits until every completion is done. With stack to spare the thread helps with queued work
// meanwhile (its own newest first); without, it only blocks, after asking for help.
void WaitFor(ThreadContext& self, Completion* const* completions, std::size_t count);

// Counts the caller among the threads that wait without stack to help while it lives.
class LowStackWait {
 public:
  LowStackWait(Pool& pool, ThreadContext& self) : pool_(pool), self_(self) {
    pool_.EnterLowStackWait(self_);
  }
  ~LowStackWait() { pool_.LeaveLowStackWait(self_); }
  LowStackWait(const LowStackWait&) = delete;
  LowStackWait& operator=(const LowStackWait&) = delete;

 private:
  Pool& pool_;
  ThreadContext& self_;
};

// What work fails with when its thread has no stack to run it and no thread can take it.
std::exception_ptr NoThreadFailure();

}  // namespace trovik::parallel::detail
