// A 64-bit count that many threads increment at once without contending for one cache line:
// each thread adds to a slot of its own, and a read sums the slots. As exact as one atomic
// counter; meant to be read once the adders are done.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace trovik::parallel {

class ExactCounter {
 public:
  void Increment() { slots_[ThreadSlot()].value.fetch_add(1, std::memory_order_relaxed); }

  // The sum of every increment that happened before the call.
  std::uint64_t Load() const {
    std::uint64_t sum = 0;
    for (const Slot& slot : slots_) sum += slot.value.load(std::memory_order_acquire);
    return sum;
  }

 private:
  static constexpr std::size_t kSlots = 64;
  struct alignas(64) Slot {
    std::atomic<std::uint64_t> value{0};
  };

  static std::size_t ThreadSlot() {
    static std::atomic<std::size_t> next{0};
    thread_local std::size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return slot;
  }

  Slot slots_[kSlots];
};

}  // namespace trovik::parallel
