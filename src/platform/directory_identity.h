// A directory's identity on its volume, and a cell that learns it at most once; the Windows
// listing compares identities to end link cycles.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace trovik::platform {

// The identity of a directory on its volume: the volume's serial number and the file id, both as
// wide as the system gives them.
struct DirectoryIdentity {
  bool known = false;  // false where the file system gives no file id
  std::uint64_t volume = 0;
  std::array<std::uint8_t, 16> fileId{};
};

// A directory's identity, learnt at most once: many listings may learn it at the same time (they
// all learn the same), the first to finish publishes it, and every later Get sees that value.
// Thread-safe; a copy is for building nodes, before any listing sees them.
class DirectoryIdentityCell {
 public:
  DirectoryIdentityCell() = default;
  DirectoryIdentityCell(const DirectoryIdentityCell& other)
      : state_(other.state_.load(std::memory_order_acquire) == kReady ? kReady : kEmpty),
        value_(other.value_) {}
  DirectoryIdentityCell& operator=(const DirectoryIdentityCell& other) {
    value_ = other.value_;
    state_.store(other.state_.load(std::memory_order_acquire) == kReady ? kReady : kEmpty,
                 std::memory_order_release);
    return *this;
  }

  // The published identity, or null while none is.
  const DirectoryIdentity* Get() const {
    return state_.load(std::memory_order_acquire) == kReady ? &value_ : nullptr;
  }
  // Publishes identity unless another listing has begun to; the release store pairs with Get's
  // acquire load, so a reader that sees kReady sees the whole value.
  void Publish(const DirectoryIdentity& identity) const {
    std::uint8_t expected = kEmpty;
    if (!state_.compare_exchange_strong(expected, kWriting, std::memory_order_acquire)) return;
    value_ = identity;
    state_.store(kReady, std::memory_order_release);
  }

 private:
  static constexpr std::uint8_t kEmpty = 0, kWriting = 1, kReady = 2;
  mutable std::atomic<std::uint8_t> state_{kEmpty};
  mutable DirectoryIdentity value_;
};

}  // namespace trovik::platform
