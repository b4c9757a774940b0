// The work-stealing pool behind ParallelForEach and ParallelInvoke.
//
// Parts, in the order they come below:
// - Task and TaskRef: a unit of queued work and the counted reference that keeps it alive. A
//   queue holds one reference for each time a task sits in it, so a task still queued after its
//   owner moved on stays valid; whoever dequeues it runs it (or finds it spent).
// - TaskQueue: a thread's own queue; its owner pushes and pops the newest end, thieves take the
//   oldest.
// - ThreadContext: one per thread that ever used the pool (workers, the main thread, test
//   threads): its queue, its parker and what the monitor reads of it. Contexts are never freed,
//   so waking a thread that has moved on is always safe.
// - Pool: the registry of contexts, the idle list, and growth: the worker threads, and the
//   monitor, a thread that ticks while any thread is in a BlockingSection, counts the threads
//   that stayed in one for a whole tick, and wakes or adds threads for them while work is queued.
//   Never destroyed, so its threads may still be running when the process ends.
// - Completion and WaitFor: how a thread waits for work it handed out, helping meanwhile.
// - Loop and Action: the tasks of ParallelForEach and ParallelInvoke.
//
// The protocol:
// - queuedTasks counts the tasks in every queue together; a queue's own count is its share,
//   read without its lock only to pass an empty queue by. awakeThreads counts the threads that
//   use the pool, have not ended and are not asleep in Park.
// - A Loop's active_ counts the threads inside it, the caller included, each from its entry to
//   its leaving. One that takes part leaves only once no item is left to start (or one failed);
//   one turned away because the loop was full found others inside. So whoever brings active_ to
//   0 finishes the loop, and no item starts after that.
// - A spent offer can re-enter a finished loop: an offer to join, queued by whichever
//   participant saw items left, stays queued with its reference when the threads inside take
//   every item first. Whoever dequeues it raises active_ from 0 again, finds no item to start
//   and finishes the loop a second time. That is safe: the reference keeps the Loop alive, no
//   item runs (the caller's frame may be gone), and a second Finish only sets done again and
//   wakes the loop's waiter, a context (never freed) whose next Park then returns at once;
//   every Park re-checks what it waits for. Likewise an Action runs on the one thread that
//   claims it, and a spent one runs nothing. Callers take their own offer back when they can
//   (TakeBack), so spent entries do not pile up.
// - Wake protocol. PushAndWake adds to queuedTasks, then reads idleCount_; a thread going idle
//   adds itself to idleCount_, then looks for work once more (reading queuedTasks), and only
//   then parks. All four are seq_cst, so either the pusher sees the idler and wakes it or the
//   idler sees the task (and, through queuedTasks, the queue's own count). A wake is a token
//   that the Parker keeps, so one that comes before the sleep is not lost. WakeOne takes the
//   sleeper off the idle list before it unparks it; a waiter that was taken off (LeaveIdle
//   false) but whose own wait is over passes the wake on (PassWake). Park's store of parked and
//   the waker's exchange of it (seq_cst) decide which of the two counts the thread awake again.
//   awakeThreads only steers: a push wakes nobody while as many threads as processors are
//   awake, as those look for work before they sleep. An invoke's push wakes nobody at all.
// - Completion: Finish stores done, then reads the waiter; a waiter stores itself, then reads
//   done before it parks. All four are seq_cst, so one of the two sees the other (on x86-64 a
//   seq_cst load is a plain load: the read costs nothing more than an acquire).
// - Monitor: it stores monitorParked_, then counts the sections once more before it parks; a
//   section stores its tick, then reads monitorParked_ (all seq_cst): either the count sees the
//   section or the section wakes the monitor, and the exchange lets one section do it.
// - Contexts are published in slot order (release) and read below contextCount_ (acquire).
// - Why 8192 contexts: a context is never freed, so every thread that ever used the pool keeps
//   its slot for the life of the process. The bound must hold the 512 workers that waits on
//   devices may bring about, the workers added for lack of stack (one per some 500 levels of a
//   deep tree: 8128 of them nest 4 million levels, with 4 GiB of stack reserved) and 64 slots
//   for threads outside the pool. A fixed array lets thieves and the monitor read it without a
//   lock and publishing allocate nothing; it costs 64 KiB.
#include "parallel/pool.h"

#include <algorithm>
#include <atomic>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "parallel/pool_testing.h"
#include "platform/threads.h"

namespace trovik::parallel {

using platform::AtThreadExit;
using platform::AvailableProcessorCount;
using platform::Fatal;
using platform::RemainingStack;
using platform::SleepMicroseconds;
using platform::StartDetachedThread;

namespace {

constexpr std::size_t kMaxContexts = 8192;  // why so many: the last point of the protocol above
// A walk's frames take about 0.75 KiB a directory level (a 1 MiB main stack nests 1,230 levels
// before its 128 KiB reserve), so a worker nests some 500 levels before it hands work over.
// 512 workers reserve 256 MiB of address space (with 8 MiB stacks, 4 GiB), and only the pages
// a stack has touched count as resident.
constexpr std::size_t kWorkerStackBytes = 512 * 1024;
// Workers that waits on a device may bring about; threads added for lack of stack are bounded by
// the contexts only, as a deep tree needs them to make progress at all.
constexpr unsigned kMaxBlockingWorkers = 512;
// The monitor's period. A listing of a warm local directory takes 5-50 us; on a drive that
// answers in 0.2 ms a listing takes about 1 ms.
constexpr unsigned kTickMicroseconds = 250;
// A thread counts as waiting on its device once its section has spanned this many ticks (at
// least 0.75 ms, some 15 times a warm listing at its slowest), so that a listing that a busy
// machine preempted for a moment is not taken for one that waits.
constexpr std::uint32_t kBlockedTicks = 4;
// Ticks without any section before the monitor sleeps until the next section opens.
constexpr unsigned kQuietTicks = 40;
// The longest pause between growth steps while no section ends.
constexpr unsigned kStepPauseTicks = 200;

// ---- Tasks and their references ----

template <class T>
class Ref;

class Task {
 public:
  virtual ~Task() = default;
  // Runs the work if it is still to be done; called once for every time the task was queued.
  virtual void Run() = 0;

 private:
  template <class T>
  friend class Ref;
  void Retain() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  std::atomic<int> refs_{1};  // the first belongs to the Ref that MakeTask returns
};

// A counted reference to a task (T: Task or a kind of it); the last one to go deletes the task.
// Move-only, so that every further reference is made where it shows, by Share.
template <class T>
class Ref {
 public:
  Ref() = default;
  Ref(Ref&& other) noexcept : task_(std::exchange(other.task_, nullptr)) {}
  template <std::derived_from<T> U>
  Ref(Ref<U>&& other) noexcept : task_(std::exchange(other.task_, nullptr)) {}  // NOLINT
  Ref& operator=(Ref&& other) noexcept {
    Ref(std::move(other)).Swap(*this);
    return *this;
  }
  ~Ref() {
    if (task_ != nullptr) task_->Release();
  }

  // Another reference to a task that the caller holds one to (by a Ref, or by running it).
  static Ref Share(T* task) {
    task->Retain();
    return Ref(task);
  }
  Ref Share() const { return Share(task_); }

  T* Get() const { return task_; }
  T* operator->() const { return task_; }
  explicit operator bool() const { return task_ != nullptr; }

 private:
  template <class U>
  friend class Ref;
  template <class U, class... Arguments>
  friend Ref<U> MakeTask(Arguments&&... arguments);

  explicit Ref(T* adopted) : task_(adopted) {}
  void Swap(Ref& other) noexcept { std::swap(task_, other.task_); }

  T* task_ = nullptr;
};

using TaskRef = Ref<Task>;

template <class T, class... Arguments>
Ref<T> MakeTask(Arguments&&... arguments) {
  return Ref<T>(new T(std::forward<Arguments>(arguments)...));
}

// Runs a task taken off a queue, then drops the queue's reference to it.
void RunTaken(TaskRef task) { task->Run(); }

// ---- Threads and their queues ----

// Wakes one thread that sleeps in Park. A wake that comes before the sleep is kept, so none is
// lost; a spare one only makes the next Park return early, and every sleeper re-checks.
// A mutex and condition variable, not std::atomic::wait: without a futex (mingw) GCC 12's wait
// checks the value outside the lock that notify never takes, and can sleep through a wake.
class Parker {
 public:
  void Park() {
    std::unique_lock guard(lock_);
    wake_.wait(guard, [this] { return token_; });
    token_ = false;
  }
  void Unpark() {
    {
      std::lock_guard guard(lock_);
      token_ = true;
    }
    wake_.notify_one();
  }

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  bool token_ = false;
};

// Tasks in every thread's queue together.
std::atomic<long> queuedTasks{0};

// Threads that use the pool, have not ended and are not asleep in Park: those that compute, and
// those that wait on a device. A push wakes a sleeper only while fewer than the processors are
// awake, so a pool that grew on a slow drive does not crowd the processors on a fast one.
std::atomic<int> awakeThreads{0};

class TaskQueue {
 public:
  // Queues task at the newest end. False if the queue could not grow: nothing is queued then,
  // and the reference is dropped.
  bool Push(TaskRef task) {
    try {
      std::lock_guard guard(lock_);
      tasks_.push_back(std::move(task));
      queued_.fetch_add(1, std::memory_order_relaxed);
    } catch (const std::bad_alloc&) {
      return false;
    }
    queuedTasks.fetch_add(1, std::memory_order_seq_cst);
    return true;
  }

  // The owner's end: the newest task, or none.
  TaskRef PopNewest() {
    if (queued_.load(std::memory_order_relaxed) == 0) return {};
    std::lock_guard guard(lock_);
    if (tasks_.empty()) return {};
    TaskRef task = std::move(tasks_.back());
    tasks_.pop_back();
    Taken();
    return task;
  }

  // A thief's end: the oldest task, or none.
  TaskRef StealOldest() {
    if (queued_.load(std::memory_order_relaxed) == 0) return {};
    std::lock_guard guard(lock_);
    if (tasks_.empty()) return {};
    TaskRef task = std::move(tasks_.front());
    tasks_.pop_front();
    Taken();
    return task;
  }

  // The queue's reference to task, if task is still the newest entry (no thread took it).
  // Without this a loop or invoke that its caller finished alone would leave its offer queued,
  // spent, until the caller next looked for work: on one CPU that is never, and the spent
  // offers pile up with the size of the tree.
  TaskRef TakeBack(const Task* task) {
    std::lock_guard guard(lock_);
    if (tasks_.empty() || tasks_.back().Get() != task) return {};
    TaskRef taken = std::move(tasks_.back());
    tasks_.pop_back();
    Taken();
    return taken;
  }

 private:
  void Taken() {
    queued_.fetch_sub(1, std::memory_order_relaxed);
    queuedTasks.fetch_sub(1, std::memory_order_seq_cst);
  }

  std::mutex lock_;
  std::deque<TaskRef> tasks_;
  std::atomic<std::size_t> queued_{0};
};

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

  void Park() {
    parked.store(true, std::memory_order_seq_cst);
    awakeThreads.fetch_sub(1, std::memory_order_seq_cst);
    parker.Park();
    Woken();
  }
  // Counts the thread awake again; whichever of waker and sleeper comes first does it.
  void Woken() {
    if (parked.exchange(false, std::memory_order_seq_cst)) {
      awakeThreads.fetch_add(1, std::memory_order_seq_cst);
    }
  }
};

// The calling thread's context; trivially destructible, as mingw tears a thread_local with a
// destructor down after freeing its storage. The context of a thread outside the pool is marked
// as ended when its thread ends, so the monitor stops counting it (workers never end).
thread_local ThreadContext* currentContext = nullptr;

void Retire(void* argument) {
  auto* context = static_cast<ThreadContext*>(argument);
  context->retired.store(true, std::memory_order_relaxed);
  awakeThreads.fetch_sub(1, std::memory_order_seq_cst);
}

// ---- The pool ----

class Pool {
 public:
  static Pool& Instance() {
    static Pool* pool = new Pool();  // never destroyed: workers may run until the process ends
    return *pool;
  }

  // -- Registry --

  ThreadContext& Current() {
    if (currentContext == nullptr) {
      currentContext = Publish(new ThreadContext());
      AtThreadExit(Retire, currentContext);
    }
    return *currentContext;
  }

  // Newest task of the caller's own queue, else the oldest of another's.
  TaskRef FindWork(ThreadContext& self) {
    if (TaskRef task = self.queue.PopNewest()) return task;
    std::size_t count = contextCount_.load(std::memory_order_acquire);
    if (count < 2 || queuedTasks.load(std::memory_order_seq_cst) == 0) return {};
    std::size_t start = stealCursor_.fetch_add(1, std::memory_order_relaxed) % count;
    for (std::size_t i = 0; i < count; ++i) {
      ThreadContext* victim = contexts_[(start + i) % count].load(std::memory_order_acquire);
      if (victim == nullptr || victim == &self) continue;
      if (TaskRef task = victim->queue.StealOldest()) return task;
    }
    return {};
  }

  std::size_t Queued() const {
    long queued = queuedTasks.load(std::memory_order_seq_cst);
    return queued > 0 ? static_cast<std::size_t>(queued) : 0;
  }

  // -- Idle list --

  // Queues task on the caller's own queue and wakes one sleeping thread to take it. False, with
  // nothing queued, if the queue could not grow.
  bool PushAndWake(ThreadContext& self, TaskRef task) {
    if (!self.queue.Push(std::move(task))) return false;
    if (idleCount_.load(std::memory_order_seq_cst) > 0 &&
        awakeThreads.load(std::memory_order_seq_cst) < static_cast<int>(processors_)) {
      WakeOne();
    }
    return true;
  }

  // Puts the caller on the idle list, where PushAndWake finds it. The caller must look for work
  // (or re-check what it waits for) once more before it parks, then call LeaveIdle.
  void EnterIdle(ThreadContext& self) {
    std::lock_guard guard(idleLock_);
    if (!self.idle) {
      self.idle = true;
      idle_.push_back(&self);
      idleCount_.fetch_add(1, std::memory_order_seq_cst);
    }
  }

  // False if a waker took the caller off the list (it was woken to take work).
  bool LeaveIdle(ThreadContext& self) {
    std::lock_guard guard(idleLock_);
    if (!self.idle) return false;
    self.idle = false;
    idle_.erase(std::find(idle_.begin(), idle_.end(), &self));
    idleCount_.fetch_sub(1, std::memory_order_seq_cst);
    return true;
  }

  // A waiter was woken to take work but leaves, its own wait being over: the wake goes on to
  // another thread, so the work it was meant for is not left queued while its owner waits
  // without stack.
  void PassWake() {
    if (queuedTasks.load(std::memory_order_seq_cst) == 0) return;
    if (!WakeOne()) StartWorker();
  }

  // A thread is about to block without helping (its stack is low) while work it queued waits
  // for another thread: wake an idle one, or add a thread when none is idle. False when neither
  // worked and no other worker is left that will look for work later: nobody would ever take the
  // work then. The caller must be counted in lowStackWorkers_ already.
  bool NeedHelp() {
    if (idleCount_.load(std::memory_order_seq_cst) > 0 && WakeOne()) return true;
    if (queuedTasks.load(std::memory_order_seq_cst) == 0) return true;
    if (StartWorker()) return true;
    int others = static_cast<int>(workers_.load(std::memory_order_seq_cst)) -
                 lowStackWorkers_.load(std::memory_order_seq_cst);
    return others > 0;
  }

  // Counts a worker that waits without stack to help, so that NeedHelp knows who is left.
  void EnterLowStackWait(ThreadContext& self) {
    if (self.worker) lowStackWorkers_.fetch_add(1, std::memory_order_seq_cst);
  }
  void LeaveLowStackWait(ThreadContext& self) {
    if (self.worker) lowStackWorkers_.fetch_sub(1, std::memory_order_seq_cst);
  }

  // -- Growth --

  std::uint32_t Tick() const { return tick_.load(std::memory_order_relaxed); }

  // A section opened: wakes the monitor if it sleeps. Pairs with the monitor's store of parked
  // and its second count (both seq_cst): either it sees the section or this sees it parked.
  void SectionOpened() {
    if (monitorParked_.load(std::memory_order_seq_cst) &&
        monitorParked_.exchange(false, std::memory_order_seq_cst)) {
      monitorParker_.Unpark();
    }
  }

  std::size_t Workers() const { return workers_.load(std::memory_order_relaxed); }

 private:
  Pool() : Pool(testing::PoolSizeAtFirstUse()) {}
  explicit Pool(std::optional<testing::PoolSize> size)
      : processors_(size ? size->processors : AvailableProcessorCount()) {
    // The monitor first: with room for one thread only, growth matters more than one worker.
    StartDetachedThread(kWorkerStackBytes, [this] { MonitorLoop(); });
    unsigned workers = size ? size->workers : std::max(1u, processors_ - 1);
    for (unsigned i = 0; i < workers; ++i) {
      if (!StartWorker()) break;  // the calling thread can do all the work alone
    }
  }

  // Makes a context visible to thieves and to the monitor; allocates nothing.
  ThreadContext* Publish(ThreadContext* context) {
    awakeThreads.fetch_add(1, std::memory_order_seq_cst);
    std::size_t slot = contextCount_.load(std::memory_order_relaxed);
    do {
      if (slot >= kMaxContexts) Fatal("too many threads use the pool");
    } while (!reservedCount_.compare_exchange_weak(slot, slot + 1));
    contexts_[slot].store(context, std::memory_order_release);
    // Publish slots in order, so a reader of contextCount_ finds every slot below it filled.
    std::size_t expected = slot;
    while (!contextCount_.compare_exchange_weak(expected, slot + 1, std::memory_order_release)) {
      expected = slot;
    }
    return context;
  }

  bool WakeOne() {
    ThreadContext* sleeper = nullptr;
    {
      std::lock_guard guard(idleLock_);
      if (idle_.empty()) return false;
      sleeper = idle_.back();
      idle_.pop_back();
      sleeper->idle = false;
      idleCount_.fetch_sub(1, std::memory_order_seq_cst);
    }
    sleeper->Woken();
    sleeper->parker.Unpark();
    return true;
  }

  // Adds a worker; false if the system refused the thread or the contexts are nearly spent.
  // The context is made here, so that a worker that runs never allocates outside a task: an
  // allocation failure there would end the process.
  bool StartWorker() {
    if (workers_.fetch_add(1, std::memory_order_seq_cst) >= kMaxContexts - 64) {
      workers_.fetch_sub(1, std::memory_order_seq_cst);
      return false;
    }
    ThreadContext* context = spare_.exchange(nullptr, std::memory_order_acq_rel);
    if (context == nullptr) context = new (std::nothrow) ThreadContext();
    if (context != nullptr) {
      context->worker = true;
      if (StartDetachedThread(kWorkerStackBytes, [this, context] { WorkerLoop(context); })) {
        return true;
      }
      ThreadContext* none = nullptr;
      if (!spare_.compare_exchange_strong(none, context)) delete context;  // never published
    }
    workers_.fetch_sub(1, std::memory_order_seq_cst);
    return false;
  }

  [[noreturn]] void WorkerLoop(ThreadContext* context) {
    currentContext = Publish(context);
    ThreadContext& self = *context;
    for (;;) {
      if (TaskRef task = FindWork(self)) {
        RunTaken(std::move(task));
        continue;
      }
      EnterIdle(self);
      if (TaskRef task = FindWork(self)) {
        LeaveIdle(self);
        RunTaken(std::move(task));
        continue;
      }
      self.Park();
      LeaveIdle(self);
    }
  }

  // What the monitor counts on each tick.
  struct Census {
    int live = 0;     // threads that use the pool and have not ended
    int parked = 0;   // of them, asleep
    int blocked = 0;  // of them, in a section that began before the previous tick
    int inSections = 0;
    std::uint32_t done = 0;  // sections ended so far, all threads together
  };

  Census Count(std::uint32_t now) {
    Census census;
    std::size_t count = contextCount_.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < count; ++i) {
      ThreadContext* context = contexts_[i].load(std::memory_order_acquire);
      if (context == nullptr || context->retired.load(std::memory_order_relaxed)) continue;
      ++census.live;
      census.done += context->sectionsDone.load(std::memory_order_relaxed);
      std::uint32_t began = context->sectionTick.load(std::memory_order_seq_cst);
      if (began != 0) {
        ++census.inSections;
        if (now - began >= kBlockedTicks) ++census.blocked;
      } else if (context->parked.load(std::memory_order_relaxed)) {
        ++census.parked;
      }
    }
    return census;
  }

  // While threads wait on a device and work is queued, wakes or adds threads until as many can
  // run as there are processors: the same rule as on a fast drive, with the waiting ones not
  // counted; at most processors threads a tick. Once a step was taken, the next waits until
  // some section has ended: where every thread waits on the same thing (the descriptor table
  // growing makes every open wait for an RCU grace period, 20-100 ms), more threads would only
  // wait as well; without this rule a warm local walk grew to 515 threads, with it 17-29.
  void Grow(const Census& census, std::uint32_t now) {
    if (census.blocked == 0) return;
    if (lastStep_ != 0 && census.done == doneAtLastStep_ && now - lastStep_ < kStepPauseTicks) {
      return;
    }
    long queued = queuedTasks.load(std::memory_order_seq_cst);
    int runnable = census.live - census.parked - census.blocked;
    long wanted = std::min<long>(static_cast<long>(processors_) - runnable, queued);
    bool stepped = false;
    for (long i = 0; i < wanted; ++i) {
      if (!(idleCount_.load(std::memory_order_seq_cst) > 0 && WakeOne()) &&
          (workers_.load(std::memory_order_relaxed) >= kMaxBlockingWorkers || !StartWorker())) {
        break;
      }
      stepped = true;
    }
    if (stepped) {
      lastStep_ = now;
      doneAtLastStep_ = census.done;
    }
  }

  [[noreturn]] void MonitorLoop() {
    unsigned quiet = 0;
    for (;;) {
      SleepMicroseconds(kTickMicroseconds);
      std::uint32_t now = tick_.fetch_add(1, std::memory_order_relaxed) + 1;
      Census census = Count(now);
      if (census.inSections > 0) {
        quiet = 0;
        Grow(census, now);
        continue;
      }
      if (++quiet < kQuietTicks) continue;
      monitorParked_.store(true, std::memory_order_seq_cst);
      if (Count(now).inSections == 0) monitorParker_.Park();
      monitorParked_.store(false, std::memory_order_seq_cst);
      quiet = 0;
    }
  }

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
  std::uint32_t lastStep_ = 0;
  std::uint32_t doneAtLastStep_ = 0;
};

// ---- Waiting ----

// Something a thread waits for: done is set once, and the waiter (if any) is woken then.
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
void WaitFor(ThreadContext& self, Completion* const* completions, std::size_t count) {
  Pool& pool = Pool::Instance();
  auto allDone = [&] {
    for (std::size_t i = 0; i < count; ++i) {
      if (!completions[i]->Done()) return false;
    }
    return true;
  };
  for (std::size_t i = 0; i < count; ++i) completions[i]->SetWaiter(&self);
  bool canHelp = RemainingStack() >= kStackReserve;
  while (!allDone()) {
    if (canHelp) {
      if (TaskRef task = pool.FindWork(self)) {
        RunTaken(std::move(task));
        continue;
      }
      pool.EnterIdle(self);  // so that new work wakes this thread to help with it
      TaskRef task = allDone() ? TaskRef() : pool.FindWork(self);
      if (task) {
        pool.LeaveIdle(self);
        RunTaken(std::move(task));
        continue;
      }
    }
    if (!allDone()) self.Park();
    if (canHelp && !pool.LeaveIdle(self) && allDone()) pool.PassWake();
  }
}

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
std::exception_ptr NoThreadFailure() {
  return std::make_exception_ptr(
      std::runtime_error("no stack left and no thread to hand the work to"));
}

// ---- ParallelForEach ----

class Loop : public Task {
 public:
  Loop(const ParallelOptions& options, std::size_t count, std::size_t grain,
       FunctionRef<void(std::size_t)> item)
      : count_(count),
        grain_(grain),
        maxThreads_(std::max(1u, options.maxDegreeOfParallelism)),
        item_(item) {}

  // A queued offer to join, taken by some thread. Each join offers the next one while items
  // remain, so helpers are added one at a time, as they are needed.
  void Run() override {
    offerPending_.store(false, std::memory_order_release);
    if (active_.fetch_add(1, std::memory_order_acq_rel) < static_cast<int>(maxThreads_)) {
      Participate(Pool::Instance().Current());
    }
    Leave();
  }

  void JoinAsCaller() { active_.fetch_add(1, std::memory_order_acq_rel); }

  // Takes grains of items until none remain or an item failed.
  void Participate(ThreadContext& self) {
    for (;;) {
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

  // Leaves the loop; the last participant out finishes it (every participant leaves only once
  // no item is left to start).
  void Leave() {
    if (active_.fetch_sub(1, std::memory_order_acq_rel) == 1) finished_.Finish();
  }

  // Queues one offer to join, unless one is queued already or the loop is full.
  void Offer(ThreadContext& self) {
    if (offerPending_.load(std::memory_order_relaxed)) return;
    if (active_.load(std::memory_order_relaxed) >= static_cast<int>(maxThreads_)) return;
    if (offerPending_.exchange(true, std::memory_order_acq_rel)) return;
    if (!Pool::Instance().PushAndWake(self, TaskRef::Share(this))) {
      // Out of memory for the queue: the threads already on the loop finish it.
      offerPending_.store(false, std::memory_order_release);
    }
  }

  // Takes this loop's offer back off the caller's queue once the caller is done with the loop;
  // true if it was still there.
  bool WithdrawOffer(ThreadContext& self) {
    if (offerPending_.load(std::memory_order_acquire) && self.queue.TakeBack(this)) {
      offerPending_.store(false, std::memory_order_release);
      return true;
    }
    return false;
  }

  Completion& Finished() { return finished_; }
  std::exception_ptr Failure() {
    std::lock_guard guard(failureLock_);
    return failure_;
  }

 private:
  void Fail(std::exception_ptr failure) {
    std::lock_guard guard(failureLock_);
    if (!failure_) failure_ = std::move(failure);
    failed_.store(true, std::memory_order_release);
  }

  const std::size_t count_;
  const std::size_t grain_;
  const unsigned maxThreads_;
  const FunctionRef<void(std::size_t)> item_;
  std::atomic<std::size_t> next_{0};
  std::atomic<int> active_{0};
  std::atomic<bool> offerPending_{false};
  std::atomic<bool> failed_{false};
  std::mutex failureLock_;
  std::exception_ptr failure_;
  Completion finished_;
};

// ---- ParallelInvoke ----

class Action : public Task {
 public:
  explicit Action(FunctionRef<void()> function) : function_(function) {}

  void Run() override {
    if (Claim()) Execute();
  }

  // True for exactly one caller: the one that is to run the action.
  bool Claim() {
    bool expected = false;
    return claimed_.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
  }

  void Execute() {
    try {
      function_();
    } catch (...) {
      failure_ = std::current_exception();
    }
    finished_.Finish();
  }

  // Ends the action unrun, with failure as its outcome; the caller has claimed it.
  void Abandon(std::exception_ptr failure) {
    failure_ = std::move(failure);
    finished_.Finish();
  }

  Completion& Finished() { return finished_; }
  std::exception_ptr Failure() const { return failure_; }  // read after Finished

 private:
  const FunctionRef<void()> function_;
  std::atomic<bool> claimed_{false};
  std::exception_ptr failure_;
  Completion finished_;
};

}  // namespace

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
