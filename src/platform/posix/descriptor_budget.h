// The descriptors the POSIX listings hold: units for the opens in flight, and slots for the
// directories kept open while their children are walked. Given its limits (the process's are read
// once, by directory.cpp), so a test sizes one of its own.
//
// Units: an open first takes all it may hold at once (kMostPerOpen), so a listing that waits
// holds none and the holders always finish; once the open has returned it gives back all but its
// directory's, and that one when the directory is closed (a kept one: when its slot is let go).
// The waits are rare: only a low limit or a slow drive with many listings in flight makes them.
//
// Kept slots: a listing keeps its descriptor while the children are walked, within the slots,
// and each directory is opened relative to its nearest ancestor that kept one, so the kernel
// resolves one name instead of the whole path. Once the slots are spent, a directory takes over
// the slot of its ancestor `window` levels up (never a root's): the descriptors follow the deep
// end of a chain rather than staying with its top, and an open resolves a few names, not an ever
// longer path.
//
// The kept word (NodeState::kept): bits 0-31 the descriptor plus one (0: none), bits 32-62 the
// number of opens using it, bit 63 "retired". Pin adds a user while the word holds a descriptor
// that is not retired; Retire sets the bit. Whoever leaves the word retired with no users (Retire
// itself, or the last Unpin) swaps it to 0 and closes the descriptor, so a descriptor is never
// closed, and its number never reused, under an open that resolves from it.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>

#include "platform/directory.h"
#include "platform/posix/posix.h"

namespace trovik::platform {

class DriveHealth;  // platform/io_queue.h

// The most descriptors one open holds at once: a root opened by its path (or the duplicate of a
// kept ancestor's), one piece of a path longer than the system resolves at once (or, without
// openat2, the component before), and the directory.
inline constexpr int kMostPerOpen = 3;

struct DescriptorLimits {
  int units = kMostPerOpen;  // how many descriptors the listings may hold at once
  int slots = 0;             // of those, how many listings may keep for their children
  int window = 0;            // how far up a directory takes over a slot once the slots are spent

  // What a process may hold given free descriptors beyond those open: all but a small reserve for
  // the rest of the process; half of that may be kept for children, leaving at least one open's
  // worth to the listings in flight beside the unit a stuck drive's held call keeps (see
  // HeldUnits::GiveBackPassing), so a listing never fails for want of the tool's own
  // descriptors, nor waits for a drive that stopped answering.
  static DescriptorLimits ForFree(int free);

  // The units an open takes: kMostPerOpen, or one fewer where the units are only that many, so
  // that the unit a stuck drive's held call keeps leaves one open's worth (most opens hold two at
  // once: the root or a base, and the directory; one that needs a third meets the limit and
  // tries again). At the floor, all of them.
  int PerOpen() const { return units > 2 ? std::min(kMostPerOpen, units - 1) : units; }
};

class DescriptorBudget {
 public:
  explicit DescriptorBudget(DescriptorLimits limits);
  DescriptorBudget(const DescriptorBudget&) = delete;
  DescriptorBudget& operator=(const DescriptorBudget&) = delete;

  const DescriptorLimits& Limits() const { return limits_; }

  // Takes n units, waiting until they are free; false once deadline has passed without them, or
  // once drive (if given) is stuck: a listing on it then fails at once.
  bool Take(int n, std::chrono::steady_clock::time_point deadline, const DriveHealth* drive);
  // Takes n units if they are free now, without waiting.
  bool TryTake(int n);
  void Give(int n);
  int FreeUnits() const { return free_.load(std::memory_order_relaxed); }

  // Whether an open failed for the process's limit rather than the drive (the process opened more
  // than was counted at the start): then it waits for another listing's descriptor, or a
  // millisecond, and the open tries again, for about two seconds, rather than fail.
  bool TryAgainAfterLimit(int error, int tries);

  // How many listings one drive that may hold a call may have in flight: a sixteenth of the
  // units, at least one and at most mostPerDrive. A stuck drive's calls, each holding at most an
  // open's units, keep at most three sixteenths of them.
  std::size_t MostListingsPerDrive(std::size_t mostPerDrive) const;

  // The kept descriptor of node, now used by one more open; -1 when there is none.
  int Pin(const NodeState& node);
  void Unpin(const NodeState& node);
  // Retires node's kept descriptor: closed now, or by its last user. False when there was none
  // (or it was already retired).
  bool Retire(const NodeState& node);
  // Keeps fd (with its unit) in node for its children when a slot is free or can be taken over;
  // false, leaving fd open, when not. The slot is let go by Retire.
  bool Keep(const DirectoryNode& node, int fd);
  // Descriptors kept now.
  int Kept() const { return kept_.load(std::memory_order_relaxed); }

 private:
  bool TakeSlot(const DirectoryNode& node);
  void CloseKept(std::uint64_t word);

  const DescriptorLimits limits_;
  std::atomic<int> free_;
  std::atomic<int> waiters_{0};
  std::atomic<int> kept_{0};
  std::mutex lock_;
  std::condition_variable freed_;
};

// Units taken for one open, given back as they go out of scope unless handed on.
class HeldUnits {
 public:
  HeldUnits() = default;
  // Takes what one open may hold, waiting at most until deadline: past it, goes on without (the
  // open may then meet the limit, and tries again as an open that did). With drive, gives up
  // once the drive is stuck (Held then tells).
  HeldUnits(DescriptorBudget& budget, std::chrono::steady_clock::time_point deadline,
            const DriveHealth* drive);
  // The same, waiting at most bound from now; the clock is read only should the units not be free.
  HeldUnits(DescriptorBudget& budget, std::chrono::steady_clock::duration bound,
            const DriveHealth* drive);
  HeldUnits(HeldUnits&& other) noexcept
      : budget_(other.budget_),
        held_(std::exchange(other.held_, 0)),
        passing_(other.passing_.load(std::memory_order_relaxed)) {
    // Moved only before the call is shared: no other thread reads it yet.
    other.passing_.store(0, std::memory_order_relaxed);
  }
  HeldUnits& operator=(HeldUnits&& other) noexcept {
    std::swap(budget_, other.budget_);
    std::swap(held_, other.held_);
    int passing = passing_.load(std::memory_order_relaxed);
    passing_.store(other.passing_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    other.passing_.store(passing, std::memory_order_relaxed);
    return *this;
  }
  ~HeldUnits() {
    GiveBackPassing();
    if (held_ > 0) budget_->Give(held_);
  }
  int Held() const { return held_ + passing_.load(std::memory_order_relaxed); }
  // Gives back all but one, once an open's passing descriptors are closed.
  void KeepOne() {
    GiveBackPassing();
    if (held_ > 1) budget_->Give(std::exchange(held_, 1) - 1);
  }
  // For a call on a drive that may hold it: sets apart the units beyond the directory's, so that
  // they can be given back from another thread (GiveBackPassing) while the call runs.
  void SetPassingApart() {
    if (held_ > 1) passing_.store(std::exchange(held_, 1) - 1, std::memory_order_relaxed);
  }
  // Gives back the units set apart, once the open is done or once the caller has left a call
  // that its drive holds, so what a held call keeps for good is one unit, never what another
  // drive needs for its opens. A held read keeps only its directory's descriptor; a held open
  // the one the kernel set aside for it, and where it resolves from an ancestor's duplicate
  // (never at the lowest limits, where nothing is kept) that one too: one more than counted,
  // which the third unit of every other open covers (most opens use two). From any thread; the
  // first to come gives them back.
  void GiveBackPassing() {
    if (passing_.load(std::memory_order_relaxed) == 0) return;
    int passing = passing_.exchange(0, std::memory_order_acq_rel);
    if (passing > 0) budget_->Give(passing);
  }
  // Hands one unit on to a descriptor that outlives this (UnitFd); false when none is held.
  bool HandOne() {
    if (held_ == 0) return false;
    --held_;
    return true;
  }
  DescriptorBudget* Budget() const { return budget_; }

 private:
  DescriptorBudget* budget_ = nullptr;
  int held_ = 0;
  std::atomic<int> passing_{0};
};

// A directory's descriptor, holding one unit (if its open got one), given back as it is closed.
class UnitFd {
 public:
  UnitFd() = default;
  UnitFd(ScopedFd fd, HeldUnits& units)
      : fd_(std::move(fd)), budget_(units.Budget()), unit_(units.HandOne()) {}
  UnitFd(UnitFd&& other) noexcept
      : fd_(std::move(other.fd_)),
        budget_(other.budget_),
        unit_(std::exchange(other.unit_, false)) {}
  UnitFd& operator=(UnitFd&&) = delete;
  ~UnitFd() {
    fd_ = ScopedFd();
    if (unit_) budget_->Give(1);
  }
  int Get() const { return fd_.Get(); }
  // Only a descriptor with its unit may be kept.
  bool HasUnit() const { return unit_; }
  // The descriptor to keep; its unit goes with it.
  int Release() {
    unit_ = false;
    return fd_.Release();
  }

 private:
  ScopedFd fd_;
  DescriptorBudget* budget_ = nullptr;
  bool unit_ = false;
};

}  // namespace trovik::platform
