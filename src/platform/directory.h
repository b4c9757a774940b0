// Directory listing: one read of a directory gives the complete list of its files and its
// subdirectories as the nodes the walk goes on with. The walk sees a node's name and parent; the
// rest of a node is the listing's own (NodeState), and so is what a listing holds for the children
// (HeldForChildren). The walk lists through a DirectoryLister, the system's by default, so a test
// can serve a tree of its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "platform/drive_call.h"
#include "platform/native.h"
// The platform's NodeState and HeldForChildren.
#ifdef _WIN32
#include "platform/win32/node_state.h"
#else
#include "platform/posix/node_state.h"
#endif

namespace trovik::platform {

// The two kinds of entries a listing sorts a directory's entries into.
enum class EntryKind { Files, Subdirectories };

// A directory being walked. Nodes form the chain from a root down to the directory: each holds
// its own name and its parent, so a walk keeps memory linear in the depth; the full path is
// built (FullPath) only where a printed line or a match needs it. A parent outlives its
// children's listings. Nodes are neither copied nor moved: children point at their parent.
// Whatever the platform's listing keeps for a directory (a descriptor, an identity) is in its
// NodeState, a type of that platform's own; the walk never reads it.
class DirectoryNode {
 public:
  // A root: name is its whole path (C:\, /home). The state's arguments are the platform's (a
  // root chosen from the drives carries what its walk needs to know of the machine).
  template <class... StateArguments>
  explicit DirectoryNode(NativeView rootPath, StateArguments&&... state)
      : name_(rootPath), state_(std::forward<StateArguments>(state)...) {}
  // A child of parent, as its parent's listing reported it.
  template <class... StateArguments>
  DirectoryNode(const DirectoryNode& parent, NativeView name, StateArguments&&... state)
      : name_(name), parent_(&parent), state_(std::forward<StateArguments>(state)...) {}
  DirectoryNode(const DirectoryNode&) = delete;
  DirectoryNode& operator=(const DirectoryNode&) = delete;

  // The last component as the listing reported it; for a root, its whole path.
  const NativeString& Name() const { return name_; }
  // Null for a root.
  const DirectoryNode* Parent() const { return parent_; }
  // For the platform's listing only.
  NodeState& State() { return state_; }
  const NodeState& State() const { return state_; }

  // Marks this node and its ancestors as named by a match, so that the walk keeps them
  // (Subdirectories::HoldsMatches) until the matches are written. Safe from any thread; costs one
  // load once the node is marked.
  void KeepForMatches() const {
    for (const DirectoryNode* n = this; n != nullptr; n = n->parent_) {
      if (n->keptForMatches_.load(std::memory_order_relaxed) ||
          n->keptForMatches_.exchange(true, std::memory_order_relaxed)) {
        return;  // marked before, and so are its ancestors, or they are being marked
      }
    }
  }
  bool KeptForMatches() const { return keptForMatches_.load(std::memory_order_relaxed); }

 private:
  NativeString name_;
  const DirectoryNode* parent_ = nullptr;
  mutable std::atomic<bool> keptForMatches_{false};
  NodeState state_;
};

// Appends node's full path to out: the names from its root down, one separator between two
// (none after a root that already ends in one: C:\ and pagefile.sys give C:\pagefile.sys).
// Costs the length of the path, so it is called only for a line or a match that needs it.
inline void AppendFullPath(const DirectoryNode& node, NativeString& out) {
  auto separatorAfter = [](const DirectoryNode& n) { return SeparatorAfter(n.Name()).size(); };
  std::size_t length = 0;
  for (const DirectoryNode* n = &node; n != nullptr; n = n->Parent()) {
    length += n->Name().size() + (n->Parent() != nullptr ? separatorAfter(*n->Parent()) : 0);
  }
  std::size_t end = out.size() + length;
  out.resize(end);
  for (const DirectoryNode* n = &node; n != nullptr; n = n->Parent()) {
    end -= n->Name().size();
    out.replace(end, n->Name().size(), n->Name());
    if (n->Parent() != nullptr && separatorAfter(*n->Parent()) != 0) out[--end] = kPathSeparator;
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

// The most entries one directory's listing holds: the largest folders in real use hold a few
// million (a mail spool, a cache), and one listing of this many costs about 0.5 GB to hold. A
// listing that goes on beyond it (a file system that lies, or a folder no one could use) fails
// instead of growing until an allocation fails.
inline constexpr std::size_t kMostEntries = std::size_t{1} << 24;

// The names of one listing, in the order the system reported them, stored back to back so a
// listing of many entries costs a few allocations, not one per entry: an entry costs its name
// and 4 bytes (where its name ends, and the link bit).
class DirectoryListing {
 public:
  std::size_t Size() const { return ends_.size(); }
  NativeView Name(std::size_t i) const {
    std::size_t begin = i == 0 ? 0 : ends_[i - 1] & kEndBits;
    return NativeView(text_.data() + begin, (ends_[i] & kEndBits) - begin);
  }
  // The entry carried a link (reparse point) attribute; only meaningful for subdirectories.
  bool ThroughLink(std::size_t i) const { return (ends_[i] & kLinkBit) != 0; }

  // Whether name fits: the text of one listing is bounded by what an end can say, 2^31 code
  // units, far beyond kMostEntries names of usual length.
  bool Fits(NativeView name) const { return text_.size() + name.size() <= kEndBits; }
  // Adds name, which must fit.
  void Add(NativeView name, bool throughLink) {
    text_.append(name);
    ends_.push_back(static_cast<std::uint32_t>(text_.size()) | (throughLink ? kLinkBit : 0));
  }
  void Clear() {
    text_.clear();
    ends_.clear();
  }
  // Room, taken ahead, for about entries names of textUnits code units in all: a large listing
  // then grows without copying itself or touching fresh pages at every doubling.
  void Reserve(std::size_t textUnits, std::size_t entries) {
    text_.reserve(textUnits);
    ends_.reserve(entries);
  }

 private:
  static constexpr std::uint32_t kLinkBit = 1u << 31;
  static constexpr std::uint32_t kEndBits = kLinkBit - 1;

  NativeString text_;
  std::vector<std::uint32_t> ends_;
};

// The subdirectories of one directory as nodes ready to be walked, in the order the system
// reported them. Owns the nodes (one allocation for all of them), and what the listing holds for
// their opens, which is let go once the nodes are: the walk keeps this until every child's walk
// has returned.
class Subdirectories {
 public:
  Subdirectories() = default;
  // Room for capacity children of parent.
  Subdirectories(DirectoryNode& parent, std::size_t capacity)
      : parent_(&parent),
        nodes_(capacity != 0 ? std::allocator<DirectoryNode>().allocate(capacity) : nullptr),
        capacity_(capacity) {}
  Subdirectories(Subdirectories&& other) noexcept
      : held_(std::move(other.held_)),
        parent_(std::exchange(other.parent_, nullptr)),
        nodes_(std::exchange(other.nodes_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  Subdirectories& operator=(Subdirectories&& other) noexcept {
    Subdirectories taken(std::move(other));
    std::swap(held_, taken.held_);
    std::swap(parent_, taken.parent_);
    std::swap(nodes_, taken.nodes_);
    std::swap(size_, taken.size_);
    std::swap(capacity_, taken.capacity_);
    return *this;  // what this held goes with taken
  }
  ~Subdirectories() {
    while (size_ > 0) nodes_[--size_].~DirectoryNode();
    if (nodes_ != nullptr) std::allocator<DirectoryNode>().deallocate(nodes_, capacity_);
  }

  // Makes the next child, named name, with the platform's state arguments; at most capacity.
  template <class... StateArguments>
  DirectoryNode& Add(NativeView name, StateArguments&&... state) {
    DirectoryNode* node =
        new (nodes_ + size_) DirectoryNode(*parent_, name, std::forward<StateArguments>(state)...);
    ++size_;
    return *node;
  }

  std::size_t Size() const { return size_; }
  DirectoryNode& operator[](std::size_t i) { return nodes_[i]; }
  const DirectoryNode& operator[](std::size_t i) const { return nodes_[i]; }
  // For the platform's listing only.
  HeldForChildren& Held() { return held_; }

  // Whether a match names one of the nodes (DirectoryNode::KeepForMatches). Read once the
  // children are walked.
  bool HoldsMatches() const {
    for (std::size_t i = 0; i < size_; ++i) {
      if (nodes_[i].KeptForMatches()) return true;
    }
    return false;
  }
  // Lets go of what the listing holds for the children (POSIX: a kept descriptor) once they are
  // walked, while the nodes themselves stay for the matches below them.
  void LetGoOfHeld() { held_ = HeldForChildren(); }

 private:
  HeldForChildren held_;  // first in, last out: let go after the children
  DirectoryNode* parent_ = nullptr;
  DirectoryNode* nodes_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// One read of a directory: the names of its files, and its subdirectories as the nodes the walk
// goes on with. The walk's two actions each take their part.
struct DirectoryContents {
  DirectoryListing files;
  Subdirectories subdirectories;
};

// Where a listing may hand the files it read, instead of keeping them in its contents: each name
// where the read left it, valid during the call only. A listing hands them over only once the
// whole directory is read, so a read that fails has handed over nothing.
class FileVisitor {
 public:
  virtual void File(NativeView name) = 0;

 protected:
  ~FileVisitor() = default;
};

// Sizes what the listings may keep open (POSIX: raises the descriptor limit and grows the
// descriptor table to it). Call once at start, while the process still has one thread: a table
// that grows later, with threads running, makes the kernel wait a grace period each time
// (19 to 111 ms per growing open, measured). Listings work without it, only slower.
void PrepareListings();

// How many listings one drive that may hold a call for good may have in flight at once: a small
// share of what the listings may hold (POSIX: of the descriptors), so that a drive that stops
// answering, whose calls keep what they hold, never holds what the other drives need.
std::size_t MostListingsInFlightPerDrive();

// Opens the directory for this listing only (POSIX: relative to the nearest ancestor whose
// listing kept a descriptor), reads all of it once and sorts the entries into files and
// subdirectories, leaving out . and .., whatever their attributes (POSIX: and other mounts'
// points). Throws SystemError when the directory cannot be opened or read, or (POSIX) when it is
// not reached as a directory on its root's own mount (a link, or another mount, in its place);
// nothing read before the failure is kept. An entry whose kind cannot be learnt (POSIX: no
// d_type, and fstatat fails) is given as a subdirectory, so its own listing fails by itself. May
// keep the directory open for the children's listings, until the subdirectories go. Called once per
// directory; writes only that directory's own state and reads its ancestors', so it is safe from
// many threads at once for different directories. With files given, the files of a directory
// that the listing read in one piece (POSIX: whose entries fit one buffer) go to it, straight from
// where they were read, and not into the contents; the rest, as without it, into the contents.
DirectoryContents ListDirectory(DirectoryNode& directory, FileVisitor* files = nullptr);

// One directory's listing on a drive that may hold a call for good, in steps, for a walk that
// keeps many listings in flight with no thread waiting on each: prepared on the walk's thread
// (PrepareListing; what the open holds is taken there), run on an I/O thread (IoQueue::Post),
// where Run reads nothing but the call (it may be left there for good), and, once run, taken.
class ListingInFlight : public DriveCall {
 public:
  // Once Run has returned: the contents, as ListDirectory gives them (without a visitor), or its
  // failure raised, naming directory. Empty when the open met the process's limit rather than
  // the drive's answer and may be made again: tries counts the times it was.
  virtual std::optional<DirectoryContents> Take(DirectoryNode& directory, int tries) = 0;
};

// The drive of directory's root where it may hold a call for good, else null.
DriveHealth* DriveThatMayHold(const DirectoryNode& directory);

// Makes the listing of directory, on a drive that may hold a call (DriveThatMayHold), for an I/O
// thread to run: waits (the tool's wait) for the descriptors its open may hold. Throws SystemError
// once the drive is stuck.
std::shared_ptr<ListingInFlight> PrepareListing(DirectoryNode& directory);

// The listing a walk uses: the system's (SystemLister) unless a test gives its own. Called from
// many threads at once, with the promises of ListDirectory.
class DirectoryLister {
 public:
  virtual DirectoryContents List(DirectoryNode& directory) const = 0;
  // The same, handing files to files where the listing can (ListDirectory); a listing that
  // cannot keeps them all in the contents.
  virtual DirectoryContents ListVisiting(DirectoryNode& directory, FileVisitor& /*files*/) const {
    return List(directory);
  }
  // Where the root's drive may hold a call for good, the walk of that root keeps its listings in
  // flight on I/O threads (Prepare) instead of waiting on each; null: none may be held.
  virtual DriveHealth* DriveThatMayHold(const DirectoryNode& /*root*/) const { return nullptr; }
  // The listing of directory in steps, as PrepareListing makes it.
  virtual std::shared_ptr<ListingInFlight> Prepare(DirectoryNode& directory) const;

 protected:
  ~DirectoryLister() = default;
};

// The system's listing: ListDirectory above.
class SystemDirectoryLister final : public DirectoryLister {
 public:
  DirectoryContents List(DirectoryNode& directory) const override {
    return platform::ListDirectory(directory);
  }
  DirectoryContents ListVisiting(DirectoryNode& directory, FileVisitor& files) const override {
    return platform::ListDirectory(directory, &files);
  }
  DriveHealth* DriveThatMayHold(const DirectoryNode& root) const override {
    return platform::DriveThatMayHold(root);
  }
  std::shared_ptr<ListingInFlight> Prepare(DirectoryNode& directory) const override {
    return platform::PrepareListing(directory);
  }
};

inline const DirectoryLister& SystemLister() {
  static constexpr SystemDirectoryLister lister;
  return lister;
}

}  // namespace trovik::platform
