#include "platform/posix/descriptor_budget.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "platform/io_queue.h"

namespace trovik::platform {

namespace {

constexpr int kWindow = 64;

constexpr std::uint64_t kDescriptorBits = 0xffffffffull;
constexpr std::uint64_t kRetired = 1ull << 63;
constexpr std::uint64_t kUser = 1ull << 32;
constexpr std::uint64_t kUserBits = ~kDescriptorBits & ~kRetired;

}  // namespace

DescriptorLimits DescriptorLimits::ForFree(int free) {
  DescriptorLimits limits;
  limits.units = std::max(1, free - std::min(8, free / 8));
  limits.slots = std::max(0, std::min(limits.units / 2, limits.units - kMostPerOpen - 1));
  limits.window = std::min(kWindow, limits.slots / 2);
  return limits;
}

DescriptorBudget::DescriptorBudget(DescriptorLimits limits)
    : limits_(limits), free_(limits.units) {}

bool DescriptorBudget::Take(int n, std::chrono::steady_clock::time_point deadline,
                            const DriveHealth* drive) {
  int free = free_.load(std::memory_order_relaxed);
  // A wait on the tool's own limit: a thread the pool added for it would only wait too.
  ToolWait wait;
  for (;;) {
    if (free >= n) {
      if (free_.compare_exchange_weak(free, free - n, std::memory_order_acquire)) return true;
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (drive != nullptr && drive->Stuck()) return false;
    wait.Begin();
    std::unique_lock guard(lock_);
    // Counted before the free units are read again, and Give reads the count after it adds (both
    // sequentially consistent), so a Give either sees the waiter or is seen by it; the time-out
    // only bounds the cost of a mistake, and how late a stuck mark is seen.
    waiters_.fetch_add(1);
    freed_.wait_for(guard, std::chrono::milliseconds(50), [&] { return free_.load() >= n; });
    waiters_.fetch_sub(1);
    free = free_.load(std::memory_order_relaxed);
  }
}

bool DescriptorBudget::TryTake(int n) {
  int free = free_.load(std::memory_order_relaxed);
  while (free >= n) {
    if (free_.compare_exchange_weak(free, free - n, std::memory_order_acquire)) return true;
  }
  return false;
}

void DescriptorBudget::Give(int n) {
  free_.fetch_add(n);
  if (waiters_.load() == 0) return;
  std::lock_guard guard(lock_);
  freed_.notify_all();
}

// At the lowest limits the limit is met by a descriptor opened for a moment outside the units
// (the pool's ask of a thread's state), which no Give announces; a wait of 20 ms made a walk of
// 20,000 files with two descriptors to spare take 10 s instead of 2.5.
bool DescriptorBudget::TryAgainAfterLimit(int error, int tries) {
  if ((error != EMFILE && error != ENFILE) || tries >= 2000) return false;
  ToolWait wait;
  wait.Begin();
  std::unique_lock guard(lock_);
  waiters_.fetch_add(1);
  freed_.wait_for(guard, std::chrono::milliseconds(1));
  waiters_.fetch_sub(1);
  return true;
}

std::size_t DescriptorBudget::MostListingsPerDrive(std::size_t mostPerDrive) const {
  int share = limits_.units / 16;
  return static_cast<std::size_t>(std::clamp(share, 1, static_cast<int>(mostPerDrive)));
}

void DescriptorBudget::CloseKept(std::uint64_t word) {
  close(static_cast<int>((word & kDescriptorBits) - 1));
  kept_.fetch_sub(1, std::memory_order_relaxed);
  Give(1);
}

int DescriptorBudget::Pin(const NodeState& node) {
  std::atomic<std::uint64_t>& kept = node.kept;
  std::uint64_t word = kept.load(std::memory_order_acquire);
  for (;;) {
    if ((word & kDescriptorBits) == 0 || (word & kRetired) != 0) return -1;
    if (kept.compare_exchange_weak(word, word + kUser, std::memory_order_acq_rel)) {
      return static_cast<int>((word & kDescriptorBits) - 1);
    }
  }
}

void DescriptorBudget::Unpin(const NodeState& node) {
  std::atomic<std::uint64_t>& kept = node.kept;
  std::uint64_t word = kept.fetch_sub(kUser, std::memory_order_acq_rel) - kUser;
  if ((word & kRetired) != 0 && (word & kUserBits) == 0 && (word & kDescriptorBits) != 0 &&
      kept.compare_exchange_strong(word, 0, std::memory_order_acq_rel)) {
    CloseKept(word);
  }
}

bool DescriptorBudget::Retire(const NodeState& node) {
  std::uint64_t word = node.kept.fetch_or(kRetired, std::memory_order_acq_rel);
  if ((word & kDescriptorBits) == 0 || (word & kRetired) != 0) return false;
  word |= kRetired;
  if ((word & kUserBits) == 0 &&
      node.kept.compare_exchange_strong(word, 0, std::memory_order_acq_rel)) {
    CloseKept(word);
  }
  return true;
}

// A slot from the budget, or taken over from the ancestor `window` levels up once the slots are
// spent (never a root's, which its whole drive resolves from). A root keeps its own only from the
// slots: under a low limit a drive is opened by full paths.
bool DescriptorBudget::TakeSlot(const DirectoryNode& node) {
  if (kept_.fetch_add(1, std::memory_order_relaxed) < limits_.slots) return true;
  kept_.fetch_sub(1, std::memory_order_relaxed);
  if (node.Parent() == nullptr) return false;
  const DirectoryNode* ancestor = &node;
  for (int i = 0; i < limits_.window && ancestor != nullptr; ++i) ancestor = ancestor->Parent();
  if (limits_.window == 0 || ancestor == nullptr || ancestor->Parent() == nullptr) return false;
  // Counted before the ancestor's goes: counted after, another listing could take the slot its
  // close frees in between, and the kept ones would outgrow the slots and starve the opens.
  kept_.fetch_add(1, std::memory_order_relaxed);
  if (Retire(ancestor->State())) return true;
  kept_.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

bool DescriptorBudget::Keep(const DirectoryNode& node, int fd) {
  if (!TakeSlot(node)) return false;
  node.State().kept.store(static_cast<std::uint64_t>(fd) + 1, std::memory_order_release);
  return true;
}

HeldUnits::HeldUnits(DescriptorBudget& budget, std::chrono::steady_clock::time_point deadline,
                     const DriveHealth* drive)
    : budget_(&budget) {
  int need = budget.Limits().PerOpen();
  if (budget.Take(need, deadline, drive)) held_ = need;
}

// A listing's units are nearly always free: the clock is read only to bound a wait (with the
// answers' reads on the caller's thread, 1-2% of a chain of folders' walk).
HeldUnits::HeldUnits(DescriptorBudget& budget, std::chrono::steady_clock::duration bound,
                     const DriveHealth* drive)
    : budget_(&budget) {
  int need = budget.Limits().PerOpen();
  if (budget.TryTake(need) || budget.Take(need, std::chrono::steady_clock::now() + bound, drive)) {
    held_ = need;
  }
}

}  // namespace trovik::platform
