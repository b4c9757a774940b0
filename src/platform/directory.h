// Directory listing: the complete list of one directory's files or subdirectories.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/native.h"

namespace trovik::platform {

enum class EntryKind { Files, Subdirectories };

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

// A directory being walked. Nodes form the chain from a root down to the directory: each holds
// its own name and its parent, so a walk keeps memory linear in the depth; the full path is
// built (FullPath) only where a printed line or a match needs it. A parent outlives its
// children's listings. Nodes are neither copied nor moved: children point at their parent.
struct DirectoryNode {
  DirectoryNode() = default;
  DirectoryNode(const DirectoryNode&) = delete;
  DirectoryNode& operator=(const DirectoryNode&) = delete;

  // The last component as the listing reported it; for a root, its whole path (C:\, /home).
  NativeString name;
  const DirectoryNode* parent = nullptr;
  // The listed entry carried a link (reparse) attribute: it may lead back to an ancestor.
  bool throughLink = false;
  // Identity of the directory (Windows): learnt only where a link makes it matter, by the
  // listings of a directory reached through a link, for itself and for its ancestors.
  DirectoryIdentityCell identity;
  // POSIX: a descriptor the subdirectory listing may keep open, so the descendants' listings
  // open relative to it instead of resolving the whole path again; 0 when none is kept. Packs
  // the descriptor with a count of listings using it, so a deeper directory can take the slot
  // over without closing it under someone's feet (directory.cpp has the protocol).
  mutable std::atomic<std::uint64_t> kept{0};
  // POSIX: some other mount lies below this directory's path, so its subdirectories are
  // compared with the mount table; written by its subdirectory listing before any child exists.
  bool mountsBelow = false;
};

// Appends node's full path to out: the names from its root down, one separator between two
// (none after a root that already ends in one: C:\ and pagefile.sys give C:\pagefile.sys).
// Costs the length of the path, so it is called only for a line or a match that needs it.
inline void AppendFullPath(const DirectoryNode& node, NativeString& out) {
  auto separatorAfter = [](const DirectoryNode& n) { return SeparatorAfter(n.name).size(); };
  std::size_t length = 0;
  for (const DirectoryNode* n = &node; n != nullptr; n = n->parent) {
    length += n->name.size() + (n->parent != nullptr ? separatorAfter(*n->parent) : 0);
  }
  std::size_t end = out.size() + length;
  out.resize(end);
  for (const DirectoryNode* n = &node; n != nullptr; n = n->parent) {
    end -= n->name.size();
    out.replace(end, n->name.size(), n->name);
    if (n->parent != nullptr && separatorAfter(*n->parent) != 0) out[--end] = kPathSeparator;
  }
}

inline NativeString FullPath(const DirectoryNode& node) {
  NativeString path;
  AppendFullPath(node, path);
  return path;
}

// The full path of an entry named name in directory.
inline NativeString ChildPath(const DirectoryNode& directory, NativeView name) {
  NativeString path;
  AppendFullPath(directory, path);
  path.append(SeparatorAfter(path)).append(name);
  return path;
}

// The names of one listing, in the order the system reported them, stored back to back so a
// listing of many entries costs a few allocations, not one per entry.
class DirectoryListing {
 public:
  std::size_t Size() const { return offsets_.size(); }
  NativeView Name(std::size_t i) const {
    return NativeView(text_.data() + offsets_[i], lengths_[i]);
  }
  // The entry carried a link (reparse point) attribute; only meaningful for subdirectories.
  bool ThroughLink(std::size_t i) const { return links_[i] != 0; }

  void Add(NativeView name, bool throughLink) {
    offsets_.push_back(text_.size());
    lengths_.push_back(static_cast<std::uint32_t>(name.size()));
    links_.push_back(throughLink ? 1 : 0);
    text_.append(name);
  }
  void Clear() {
    text_.clear();
    offsets_.clear();
    lengths_.clear();
    links_.clear();
  }

 private:
  NativeString text_;
  std::vector<std::size_t> offsets_;
  std::vector<std::uint32_t> lengths_;
  std::vector<std::uint8_t> links_;
};

// Sizes what the listings may keep open (POSIX: raises the descriptor limit and grows the
// descriptor table to it). Call once at start, while the process still has one thread: a table
// that grows later, with threads running, makes the kernel wait a grace period each time
// (19 to 111 ms per growing open, measured). Listings work without it, only slower.
void PrepareListings();

// Lists the entries of one kind of the directory node into out (cleared first), without . and
// .., whatever their attributes. Opens the directory for this listing only.
// Throws SystemError when the directory cannot be opened or read, or (POSIX) when it is not
// reached as a directory on its root's own mount (a link, or another mount, in its place), or
// an entry's kind cannot be learnt; out is then left empty, so nothing read before the failure
// is kept. Safe to call from many threads at once, also for the same node (the walk lists every
// directory twice, concurrently).
// The subdirectory listing writes node's kept descriptor and mountsBelow; the file listing,
// which may run at the same time, reads only its ancestors'. Identities are published through
// their cells, by any listing.
void ListDirectory(DirectoryNode& node, EntryKind kind, DirectoryListing& out);

// Lets go of what the subdirectory listing kept open for the children; called once they are all
// done.
void ReleaseDirectory(DirectoryNode& node);

}  // namespace trovik::platform
