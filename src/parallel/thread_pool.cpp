// The pool's threads, its idle list and its growth.
//
// The wake protocol. PushAndWake adds to queuedTasks, then reads idleCount_; a thread going idle
// adds itself to idleCount_, then looks for work once more (reading queuedTasks), and only then
// parks. All four are seq_cst, so either the pusher sees the idler and wakes it or the idler sees
// the task (and, through queuedTasks, the queue's own count). A wake is a token that the Parker
// keeps, so one that comes before the sleep is not lost. WakeOne takes the sleeper off the idle
// list before it unparks it; a waiter that was taken off (LeaveIdle false) but whose own wait is
// over passes the wake on (PassWake). Park's store of parked and the waker's exchange of it
// (seq_cst) decide which of the two counts the thread awake again. awakeThreads only steers: a
// push wakes nobody while as many threads as processors are awake, as those look for work before
// they sleep. An invoke's push wakes nobody at all.
#include "parallel/thread_pool.h"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <utility>

#include "parallel/pool.h"
#include "platform/io_queue.h"
#include "platform/threads.h"

namespace trovik::parallel::detail {

using platform::AtThreadExit;
using platform::AvailableProcessorCount;
using platform::Fatal;
using platform::RemainingStack;
using platform::SleepMicroseconds;
using platform::StartDetachedThread;

namespace {

// A walk's frames take about 0.75 KiB a directory level (a 1 MiB main stack nests 1,230 levels
// before its 128 KiB reserve), so a worker nests some 500 levels before it hands work over.
// 512 workers reserve 256 MiB of address space (with 8 MiB stacks, 4 GiB), and only the pages
// a stack has touched count as resident.
constexpr std::size_t kWorkerStackBytes = 512 * 1024;
// Ticks without any section before the monitor sleeps until the next section opens.
constexpr unsigned kQuietTicks = 40;

// The calling thread's context; trivially destructible, as mingw tears a thread_local with a
// destructor down after freeing its storage. The context of a thread outside the pool is marked
// as ended when its thread ends, so the monitor stops counting it (workers never end).
thread_local ThreadContext* currentContext = nullptr;

// A thread waiting for a drive's turn waits on the tool, not the device: the monitor counts it as
// one that can run. Only threads that use the pool are marked; a thread outside it gets no
// context for this.
void MarkTurnWait(bool waiting) {
  if (currentContext != nullptr) {
    currentContext->waitsOnTool.store(waiting, std::memory_order_relaxed);
  }
}

void Retire(void* argument) {
  auto* context = static_cast<ThreadContext*>(argument);
  context->retired.store(true, std::memory_order_relaxed);
  awakeThreads.fetch_sub(1, std::memory_order_seq_cst);
}

}  // namespace

void NapWhileOverCap() {
  constexpr unsigned kNapMicroseconds = 500;
  int cap = awakeCap.load(std::memory_order_relaxed);
  if (cap == 0) return;
  int awake = awakeThreads.load(std::memory_order_seq_cst);
  while (awake > cap) {
    if (!awakeThreads.compare_exchange_weak(awake, awake - 1, std::memory_order_seq_cst)) continue;
    platform::SleepMicroseconds(kNapMicroseconds);
    awake = awakeThreads.fetch_add(1, std::memory_order_seq_cst) + 1;
    cap = awakeCap.load(std::memory_order_relaxed);
    if (cap == 0) return;
  }
}

void ThreadContext::Park() {
  parked.store(true, std::memory_order_seq_cst);
  awakeThreads.fetch_sub(1, std::memory_order_seq_cst);
  parker.Park();
  Woken();
}

void ThreadContext::Woken() {
  if (parked.exchange(false, std::memory_order_seq_cst)) {
    awakeThreads.fetch_add(1, std::memory_order_seq_cst);
  }
}

// ---- Registry ----

ThreadContext& Pool::Current() {
  if (currentContext == nullptr) {
    currentContext = Publish(new ThreadContext());
    AtThreadExit(Retire, currentContext);
  }
  return *currentContext;
}

TaskRef Pool::FindWork(ThreadContext& self) {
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

std::size_t Pool::Queued() const {
  long queued = queuedTasks.load(std::memory_order_seq_cst);
  return queued > 0 ? static_cast<std::size_t>(queued) : 0;
}

// Makes a context visible to thieves and to the monitor; allocates nothing. Contexts are
// published in slot order (release) and read below contextCount_ (acquire).
ThreadContext* Pool::Publish(ThreadContext* context) {
  context->threadId = platform::CurrentThreadId();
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

// ---- Idle list ----

bool Pool::PushAndWake(ThreadContext& self, TaskRef task) {
  if (!self.queue.Push(std::move(task))) return false;
  WakeMonitor();
  if (idleCount_.load(std::memory_order_seq_cst) > 0 &&
      awakeThreads.load(std::memory_order_seq_cst) < static_cast<int>(processors_)) {
    WakeOne();
  }
  return true;
}

void Pool::EnterIdle(ThreadContext& self) {
  std::lock_guard guard(idleLock_);
  if (!self.idle) {
    self.idle = true;
    idle_.push_back(&self);
    idleCount_.fetch_add(1, std::memory_order_seq_cst);
  }
}

bool Pool::LeaveIdle(ThreadContext& self) {
  std::lock_guard guard(idleLock_);
  if (!self.idle) return false;
  self.idle = false;
  idle_.erase(std::find(idle_.begin(), idle_.end(), &self));
  idleCount_.fetch_sub(1, std::memory_order_seq_cst);
  return true;
}

void Pool::PassWake() {
  if (queuedTasks.load(std::memory_order_seq_cst) == 0) return;
  if (!WakeOne()) StartWorker();
}

bool Pool::NeedHelp() {
  if (idleCount_.load(std::memory_order_seq_cst) > 0 && WakeOne()) return true;
  if (queuedTasks.load(std::memory_order_seq_cst) == 0) return true;
  if (StartWorker()) return true;
  int others = static_cast<int>(workers_.load(std::memory_order_seq_cst)) -
               lowStackWorkers_.load(std::memory_order_seq_cst);
  return others > 0;
}

void Pool::EnterLowStackWait(ThreadContext& self) {
  if (self.worker) lowStackWorkers_.fetch_add(1, std::memory_order_seq_cst);
}

void Pool::LeaveLowStackWait(ThreadContext& self) {
  if (self.worker) lowStackWorkers_.fetch_sub(1, std::memory_order_seq_cst);
}

bool Pool::WakeOne() {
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

// ---- Workers ----

Pool::Pool() : Pool(testing::PoolSizeAtFirstUse()) {}

Pool::Pool(std::optional<testing::PoolSize> size)
    : processors_(size ? size->processors : AvailableProcessorCount()),
      climb_(FirstClimb(processors_)) {
  // What the monitor reads of its threads' states is opened now, once (the run opened it at its
  // start already), not on the first ask in the middle of a walk.
  platform::PrepareThreadStates();
  platform::SetTurnWaitHook(MarkTurnWait);
  // The monitor first: with room for one thread only, growth matters more than one worker.
  StartDetachedThread(kWorkerStackBytes, [this] { MonitorLoop(); });
  // None on one processor: a worker there only takes turns with the calling thread, and each
  // turn leaves the other's section open across the monitor's ticks, so the monitor never backs
  // off. It adds one once a thread waits.
  unsigned workers = size ? size->workers : processors_ - 1;
  for (unsigned i = 0; i < workers; ++i) {
    if (!StartWorker()) break;  // the calling thread can do all the work alone
  }
}

// Adds a worker; false if the system refused the thread or the contexts are nearly spent.
// The context is made here, so that a worker that runs never allocates outside a task: an
// allocation failure there would end the process.
bool Pool::StartWorker() {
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

void Pool::WorkerLoop(ThreadContext* context) {
  currentContext = Publish(context);
  ThreadContext& self = *context;
  for (;;) {
    NapWhileOverCap();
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

// ---- The monitor ----
// A thread that ticks while some thread is in a BlockingSection and work is queued, counts the
// threads that stayed in one for a whole tick, and wakes or adds threads for them (growth.h
// decides how many); with nothing queued no thread could be added for anything, so a chain,
// listed one level after another, never wakes it. It stores monitorParked_, then counts the
// sections and reads queuedTasks once more before it parks; a section stores its tick, then
// reads queuedTasks and monitorParked_, and a push adds to queuedTasks, then reads
// monitorParked_ (all seq_cst): either the monitor's count sees the section and the work, or
// whichever of the two came last wakes it, and the exchange lets one waker do it.

void Pool::SectionOpened() {
  if (queuedTasks.load(std::memory_order_seq_cst) > 0) WakeMonitor();
}

void Pool::WakeMonitor() {
  if (monitorParked_.load(std::memory_order_seq_cst) &&
      monitorParked_.exchange(false, std::memory_order_seq_cst)) {
    monitorParker_.Unpark();
  }
}

// Whether a thread whose section has grown long is on a processor: asked of the system once
// per section and again every kAskAgainTicks while it waits (a thread seen computing is asked
// again within kBlockedTicks, so a listing that starts to wait is not taken for one that
// computes for long), and of at most kAsksPerTick threads a tick, so the monitor stays cheap
// when hundreds of threads wait on a slow drive. A thread not asked about in its section yet
// counts as waiting, as long sections always did.
bool Pool::SeenOnProcessor(ThreadContext& context, std::uint32_t section, std::uint32_t now,
                           int& asks) {
  constexpr std::uint32_t kAskAgainTicks = 32;
  constexpr int kAsksPerTick = 8;
  std::uint32_t again = context.wasOnProcessor ? kBlockedTicks : kAskAgainTicks;
  bool fresh = context.askedSection == section && now - context.askedTick < again;
  if (!fresh && asks < kAsksPerTick) {
    ++asks;
    context.wasOnProcessor = platform::OnProcessor(context.threadId, context.ask);
    context.askedSection = section;
    context.askedTick = now;
  }
  return context.askedSection == section && context.wasOnProcessor;
}

// Without ask, no thread is asked whether it ran: the monitor does so only while growth could
// follow, as under Wine each ask is a round trip to its server.
Census Pool::Count(std::uint32_t now, bool ask) {
  Census census;
  int asks = 0;
  std::size_t count = contextCount_.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < count; ++i) {
    ThreadContext* context = contexts_[i].load(std::memory_order_acquire);
    if (context == nullptr || context->retired.load(std::memory_order_relaxed)) continue;
    ThreadSample sample;
    sample.sectionsDone = context->sectionsDone.load(std::memory_order_relaxed);
    sample.sectionTick = context->sectionTick.load(std::memory_order_seq_cst);
    sample.parked = context->parked.load(std::memory_order_relaxed);
    sample.waitsOnTool = context->waitsOnTool.load(std::memory_order_relaxed);
    if (ask && sample.sectionTick != 0 && now - sample.sectionTick >= kBlockedTicks &&
        !sample.waitsOnTool) {
      sample.onProcessor = SeenOnProcessor(*context, sample.sectionTick, now, asks);
    }
    census.Add(sample, now);
  }
  return census;
}

// Applies the growth rule: wakes, then starts, as many threads as it asks for, as far as there
// are idle threads to wake and the system gives threads.
void Pool::Grow(const Census& census, std::uint32_t now) {
  PoolState state;
  state.queued = queuedTasks.load(std::memory_order_seq_cst);
  state.idle = idleCount_.load(std::memory_order_seq_cst);
  state.workers = workers_.load(std::memory_order_relaxed);
  state.processors = processors_;
  Growth growth = DecideGrowth(census, state, lastStep_, now, Ceiling());
  long added = 0;
  while (added < growth.wake && WakeOne()) ++added;
  for (long i = 0; i < growth.start && StartWorker(); ++i) ++added;
  if (added > 0) lastStep_ = LastStep{now, census.done};
}

// Adds the tick to the open epoch (opening one if none is), and moves the ceiling once it is over.
void Pool::CloseEpoch(const Census& census) {
  auto now = std::chrono::steady_clock::now();
  if (cap_.settling) {
    // A try is judged from the tick it took hold on.
    int awake = awakeThreads.load(std::memory_order_seq_cst);
    auto since = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(now - settleStart_).count());
    switch (Settling(cap_, awake, since)) {
      case Settle::kWaiting: return;
      case Settle::kHeld: cap_.settling = false; break;
      case Settle::kFailed: SetCap(CapFailed(cap_), now); break;
    }
    epochStart_ = {};
  }
  if (epochStart_ == std::chrono::steady_clock::time_point()) {
    epochStart_ = now;
    epochDone_ = census.done;
    epoch_ = Epoch{};
  }
  epoch_.sawBlocked = epoch_.sawBlocked || census.blocked > 0;
  epoch_.peakAwake = std::max(epoch_.peakAwake, census.live - census.parked);
  // A thread outside the pool that ended takes its sections out of the sum.
  epoch_.sections = census.done >= epochDone_ ? census.done - epochDone_ : 0;
  epoch_.microseconds = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(now - epochStart_).count());
  if (!EpochOver(epoch_.sections, epoch_.microseconds)) return;
  climb_ = NextClimb(climb_, epoch_, processors_);
  SetCap(NextCap(cap_, epoch_, processors_, climb_.paid), now);
  epochStart_ = now;
  epochDone_ = census.done;
  epoch_ = Epoch{};
}

void Pool::SetCap(const Cap& cap, std::chrono::steady_clock::time_point now) {
  if (cap.cap != cap_.cap) awakeCap.store(static_cast<int>(cap.cap), std::memory_order_relaxed);
  if (cap.settling) settleStart_ = now;
  cap_ = cap;
}

// The period follows NextTickMicroseconds. A listing of a warm local directory takes 5-50 us; on
// a drive that answers in 0.2 ms a listing takes about 1 ms.
void Pool::MonitorLoop() {
  unsigned quiet = 0;
  unsigned period = kShortestTickMicroseconds;
  for (;;) {
    SleepMicroseconds(period);
    std::uint32_t now = tick_.fetch_add(1, std::memory_order_relaxed) + 1;
    bool mayGrow = awakeThreads.load(std::memory_order_relaxed) < static_cast<int>(Ceiling());
    Census census = Count(now, mayGrow);
    period = NextTickMicroseconds(census, period);
    if (census.inSections > 0 && queuedTasks.load(std::memory_order_seq_cst) > 0) {
      quiet = 0;
      CloseEpoch(census);
      Grow(census, now);
      continue;
    }
    epochStart_ = {};  // an epoch measures a stretch of growth ticks only
    if (++quiet < kQuietTicks) continue;
    monitorParked_.store(true, std::memory_order_seq_cst);
    if (Count(now, false).inSections == 0 || queuedTasks.load(std::memory_order_seq_cst) == 0) {
      monitorParker_.Park();
    }
    monitorParked_.store(false, std::memory_order_seq_cst);
    quiet = 0;
    period = kShortestTickMicroseconds;  // woken by a section: it may be a wait
  }
}

// ---- Waiting ----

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
    NapWhileOverCap();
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

std::exception_ptr NoThreadFailure() {
  return std::make_exception_ptr(
      std::runtime_error("no stack left and no thread to hand the work to"));
}

}  // namespace trovik::parallel::detail
