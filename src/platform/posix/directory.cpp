// Directory listing on POSIX: open and getdents64 into a large buffer, the directory flag from
// d_type. Symbolic links are files: never followed, matched by their own name.
//
// Nothing in the tree can steer an open. Every directory is opened without following a link
// in any component (openat2 with RESOLVE_NO_SYMLINKS; where openat2 is missing, one component
// at a time with O_NOFOLLOW), and below its root without crossing into another mount
// (RESOLVE_NO_XDEV; in the fallback, the opened directory's mount against its ancestor's). A
// directory swapped for a link, or for another mount, after it was listed fails its listing
// like any open. Known mount points are left out of the subdirectories by the mount
// table, so a mount is never touched; the open is what enforces the boundary.
//
// Kept descriptors: a listing keeps its descriptor while the children are walked,
// within a budget, and each directory is opened relative to its nearest ancestor that kept one,
// so the kernel resolves one name instead of the whole path. A root always keeps its own. Once
// the budget is spent, a directory takes over the slot of its ancestor kWindow levels up: the
// descriptors follow the deep end of a chain rather than staying with its top, and an open
// resolves a few names, not an ever longer path.
//
// The kept word (NodeState::kept): bits 0-31 the descriptor plus one (0: none), bits 32-62
// the number of opens using it, bit 63 "retired". Pin adds a user while the word holds a
// descriptor that is not retired; Retire sets the bit. Whoever leaves the word retired with no
// users (Retire itself, or the last Unpin) swaps it to 0 and closes the descriptor, so a
// descriptor is never closed, and its number never reused, under an open that resolves from it.
// The listing that keeps a descriptor hands a HeldForChildren to its subdirectories; that
// retires the descriptor when the result goes, once the children are walked.
#include "platform/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/io_queue.h"
#include "platform/posix/node_state.h"
#include "platform/posix/posix.h"
#include "platform/system_error.h"
#include "rules/mount_table.h"

namespace trovik::platform {

namespace {

constexpr std::size_t kBufferBytes = 64 * 1024;
constexpr int kWindow = 64;
constexpr rlim_t kWantedDescriptors = 65536;

constexpr std::uint64_t kDescriptorBits = 0xffffffffull;
constexpr std::uint64_t kRetired = 1ull << 63;
constexpr std::uint64_t kUser = 1ull << 32;
constexpr std::uint64_t kUserBits = ~kDescriptorBits & ~kRetired;

// The most descriptors one open holds at once: a root opened by its path, one piece of a path
// longer than the system resolves at once (or, without openat2, the component before), and the
// directory.
constexpr int kMostPerOpen = 3;

struct Limits {
  int usable = 0;  // descriptors the process may have open
  int units = 0;   // of those, how many the walk may hold at once (DescriptorUnits)
  int budget = 0;  // of those, how many listings may keep for their children
  int window = 0;  // how far up a directory takes over a slot once the budget is spent
  bool openat2 = false;
};

long Openat2(int base, const char* path, std::uint64_t flags, std::uint64_t resolve) {
  open_how how{};
  how.flags = flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = resolve | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return syscall(SYS_openat2, base, path, &how, sizeof(how));
}

// The descriptors open now: those the process was started with, for a start.
int OpenNow(int usable) {
  int count = 0;
  int listing = ProcFolder().Open("self/fd", O_RDONLY | O_DIRECTORY);
  if (DIR* fds = listing >= 0 ? fdopendir(listing) : nullptr) {
    while (const dirent* entry = readdir(fds)) count += entry->d_name[0] != '.';
    closedir(fds);
    return count - 1;  // the listing's own
  }
  if (listing >= 0) close(listing);
  for (int fd = 0; fd < std::min(usable, 4096); ++fd) count += fcntl(fd, F_GETFD) != -1;
  return count;
}

// The walk may hold what the process may open, less what is open already and a small reserve for
// the rest of the process; half of that may be kept for children, leaving at least one open's
// worth to the listings in flight, so a listing never fails for want of the tool's own
// descriptors. The soft limit is raised toward the hard one first: a deep tree wants one
// descriptor per level.
Limits ComputeLimits() {
  Limits limits;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    if (limit.rlim_cur < kWantedDescriptors && limit.rlim_cur < limit.rlim_max) {
      rlimit raised = limit;
      raised.rlim_cur = std::min(limit.rlim_max, kWantedDescriptors);
      if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    limits.usable = static_cast<int>(std::min(limit.rlim_cur, kWantedDescriptors));
    int free = limits.usable - OpenNow(limits.usable);
    limits.units = std::max(1, free - std::min(8, free / 8));
    limits.budget = std::max(0, std::min(limits.units / 2, limits.units - kMostPerOpen));
    limits.window = std::min(kWindow, limits.budget / 2);
  } else {
    limits.units = kMostPerOpen;
  }
  // Kernels before 5.6, and some sandboxes, lack openat2: then one component at a time.
  // Asked of /proc, opened already: opening the root would be a request to its drive.
  const int proc = ProcFolder().Get();
  ScopedFd probe(
      static_cast<int>(Openat2(proc >= 0 ? proc : AT_FDCWD, proc >= 0 ? "." : "/", O_RDONLY, 0)));
  limits.openat2 = probe.Valid();
  return limits;
}

const Limits& CurrentLimits() {
  static const Limits limits = ComputeLimits();
  return limits;
}

// The descriptors the walk holds, within Limits::units. An open first takes all it may hold at
// once (kMostPerOpen), so a listing that waits holds none and the holders always finish; once the
// open has returned it gives back all but its directory's, and that one when the directory is
// closed (a kept one: by CloseKept). The waits are rare: only a low limit or a slow drive with
// many listings in flight makes them.
class DescriptorUnits {
 public:
  explicit DescriptorUnits(int units) : free_(units) {}

  // Takes n units, waiting until they are free, or false once deadline has passed without them,
  // or drive (if given) is stuck: a listing on it then fails at once.
  bool Take(int n, std::chrono::steady_clock::time_point deadline, const DriveHealth* drive) {
    int free = free_.load(std::memory_order_relaxed);
    for (;;) {
      if (free >= n) {
        if (free_.compare_exchange_weak(free, free - n, std::memory_order_acquire)) return true;
        continue;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      if (drive != nullptr && drive->Stuck()) return false;
      std::unique_lock guard(lock_);
      // Counted before the free units are read again, and Give reads the count after it adds
      // (both sequentially consistent), so a Give either sees the waiter or is seen by it; the
      // time-out only bounds the cost of a mistake.
      waiters_.fetch_add(1);
      freed_.wait_for(guard, std::chrono::milliseconds(50), [&] { return free_.load() >= n; });
      waiters_.fetch_sub(1);
      free = free_.load(std::memory_order_relaxed);
    }
  }

  void Give(int n) {
    free_.fetch_add(n);
    if (waiters_.load() == 0) return;
    std::lock_guard guard(lock_);
    freed_.notify_all();
  }

  // Waits until some other holder gives back a unit, or a millisecond: at the lowest limits the
  // limit is met by a descriptor opened for a moment outside the units (the pool's ask of a
  // thread's state), which no Give announces, and a wait of 20 ms made a walk of 20,000 files
  // with two descriptors to spare take 10 s instead of 2.5.
  void AwaitGive() {
    std::unique_lock guard(lock_);
    waiters_.fetch_add(1);
    freed_.wait_for(guard, std::chrono::milliseconds(1));
    waiters_.fetch_sub(1);
  }

 private:
  std::atomic<int> free_;
  std::atomic<int> waiters_{0};
  std::mutex lock_;
  std::condition_variable freed_;
};

DescriptorUnits& Units() {
  static DescriptorUnits units(CurrentLimits().units);
  return units;
}

// Units taken for one open, given back as they go out of scope unless handed on.
class HeldUnits {
 public:
  HeldUnits() = default;
  // Takes what one open may hold, waiting at most until deadline: past it, goes on without (the
  // open may then meet the limit, and tries again as an open that did). With drive, gives up
  // once the drive is stuck.
  HeldUnits(std::chrono::steady_clock::time_point deadline, const DriveHealth* drive) {
    int need = std::min(kMostPerOpen, CurrentLimits().units);
    if (Units().Take(need, deadline, drive)) held_ = need;
  }
  HeldUnits(HeldUnits&& other) noexcept : held_(std::exchange(other.held_, 0)) {}
  HeldUnits& operator=(HeldUnits&& other) noexcept {
    std::swap(held_, other.held_);
    return *this;
  }
  ~HeldUnits() {
    if (held_ > 0) Units().Give(held_);
  }
  // Gives back all but one, once an open's passing descriptors are closed.
  void KeepOne() {
    if (held_ > 1) Units().Give(std::exchange(held_, 1) - 1);
  }
  // Hands one unit on to a descriptor that outlives this (UnitFd); false when none is held.
  bool HandOne() {
    if (held_ == 0) return false;
    --held_;
    return true;
  }

 private:
  int held_ = 0;
};

std::atomic<int> handlesKept{0};

void CloseKept(std::uint64_t word) {
  close(static_cast<int>((word & kDescriptorBits) - 1));
  handlesKept.fetch_sub(1, std::memory_order_relaxed);
  Units().Give(1);
}

// The kept descriptor of node, now used by one more open; -1 when there is none.
int Pin(const DirectoryNode& node) {
  std::atomic<std::uint64_t>& kept = node.State().kept;
  std::uint64_t word = kept.load(std::memory_order_acquire);
  for (;;) {
    if ((word & kDescriptorBits) == 0 || (word & kRetired) != 0) return -1;
    if (kept.compare_exchange_weak(word, word + kUser, std::memory_order_acq_rel)) {
      return static_cast<int>((word & kDescriptorBits) - 1);
    }
  }
}

void Unpin(const DirectoryNode& node) {
  std::atomic<std::uint64_t>& kept = node.State().kept;
  std::uint64_t word = kept.fetch_sub(kUser, std::memory_order_acq_rel) - kUser;
  if ((word & kRetired) != 0 && (word & kUserBits) == 0 && (word & kDescriptorBits) != 0 &&
      kept.compare_exchange_strong(word, 0, std::memory_order_acq_rel)) {
    CloseKept(word);
  }
}

// Retires node's kept descriptor: closed now, or by its last user. False when there was none
// (or it was already retired).
bool Retire(const NodeState& node) {
  std::uint64_t word = node.kept.fetch_or(kRetired, std::memory_order_acq_rel);
  if ((word & kDescriptorBits) == 0 || (word & kRetired) != 0) return false;
  word |= kRetired;
  if ((word & kUserBits) == 0 &&
      node.kept.compare_exchange_strong(word, 0, std::memory_order_acq_rel)) {
    CloseKept(word);
  }
  return true;
}

// A slot for node's descriptor: from the budget, or taken over from the ancestor that many
// levels up once the budget is spent (never a root's, which its whole drive resolves from). A
// root keeps its own only from the budget: under a low limit a drive is opened by full paths.
bool TakeSlot(const DirectoryNode& node) {
  const Limits& limits = CurrentLimits();
  if (handlesKept.fetch_add(1, std::memory_order_relaxed) < limits.budget) return true;
  handlesKept.fetch_sub(1, std::memory_order_relaxed);
  if (node.Parent() == nullptr) return false;
  const DirectoryNode* ancestor = &node;
  for (int i = 0; i < limits.window && ancestor != nullptr; ++i) ancestor = ancestor->Parent();
  if (limits.window == 0 || ancestor == nullptr || ancestor->Parent() == nullptr) return false;
  // Counted before the ancestor's goes: counted after, another listing could take the slot its
  // close frees in between, and the kept ones would outgrow the budget and starve the opens.
  handlesKept.fetch_add(1, std::memory_order_relaxed);
  if (Retire(ancestor->State())) return true;
  handlesKept.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

constexpr int kListFlags = O_RDONLY;

// Whether two open directories lie on one mount: by mount id where the kernel gives it (5.8 and
// later), else by device, except that btrfs gives each subvolume a device of its own within one
// mount.
bool OnOneMount(int from, int opened) {
  struct statx a = {};
  struct statx b = {};
  if (statx(from, "", AT_EMPTY_PATH, STATX_MNT_ID, &a) == 0 &&
      statx(opened, "", AT_EMPTY_PATH, STATX_MNT_ID, &b) == 0 &&
      (a.stx_mask & b.stx_mask & STATX_MNT_ID) != 0) {
    return a.stx_mnt_id == b.stx_mnt_id;
  }
  struct stat c = {};
  struct stat d = {};
  if (fstat(from, &c) != 0 || fstat(opened, &d) != 0) return false;
  if (c.st_dev == d.st_dev) return true;
  struct statfs e = {};
  struct statfs f = {};
  return fstatfs(from, &e) == 0 && fstatfs(opened, &f) == 0 && e.f_type == BTRFS_SUPER_MAGIC &&
         f.f_type == BTRFS_SUPER_MAGIC;
}

// One component at a time, refusing a link at each, for kernels without openat2; the opened
// directory must be on the mount it was reached from.
int OpenByComponents(int base, std::string_view path) {
  ScopedFd current;  // none while the next name resolves from base
  for (;;) {
    std::size_t cut = path.find('/');
    bool last = cut == std::string_view::npos;
    std::string name(path.substr(0, cut));
    int next = openat(current.Valid() ? current.Get() : base, name.c_str(),
                      (last ? kListFlags : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return -1;
    current = ScopedFd(next);
    if (last) break;
    path.remove_prefix(cut + 1);
  }
  if (!OnOneMount(base, current.Get())) {
    errno = EXDEV;
    return -1;
  }
  return current.Release();
}

// openat2 in pieces shorter than the system takes at once, none crossing a link or a mount.
int OpenResolved(int base, std::string_view path) {
  constexpr std::size_t kLongest = PATH_MAX - 1;
  constexpr std::uint64_t kBelow = RESOLVE_NO_XDEV | RESOLVE_BENEATH;
  ScopedFd current;  // none while the next piece resolves from base
  auto open = [&](std::string_view piece, std::uint64_t flags) {
    std::string text(piece);
    long fd;
    do {
      fd = Openat2(current.Valid() ? current.Get() : base, text.c_str(), flags, kBelow);
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    return static_cast<int>(fd);
  };
  while (path.size() > kLongest) {
    std::size_t cut = path.rfind('/', kLongest);
    if (cut == std::string_view::npos || cut == 0) {
      errno = ENAMETOOLONG;
      return -1;
    }
    int next = open(path.substr(0, cut), O_PATH);
    if (next < 0) return -1;
    current = ScopedFd(next);
    path.remove_prefix(cut + 1);
  }
  return open(path, kListFlags);
}

int OpenBelow(int base, std::string_view path) {
  return CurrentLimits().openat2 ? OpenResolved(base, path) : OpenByComponents(base, path);
}

// A root by its absolute path: mounts on the way are crossed (/ to /home), links are not.
int OpenRoot(const std::string& path) {
  if (CurrentLimits().openat2) {
    long fd;
    do {
      fd = Openat2(AT_FDCWD, path.c_str(), kListFlags, 0);
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    return static_cast<int>(fd);
  }
  return open(path.c_str(), kListFlags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Opens node relative to its nearest ancestor that kept a descriptor: the names below that
// ancestor, joined. A root's descriptor stays kept while its drive is walked, but a root is
// opened again by its path should it be missing.
int OpenDirectory(const DirectoryNode& node) {
  if (node.Parent() == nullptr) return OpenRoot(node.Name());
  thread_local std::vector<const DirectoryNode*> below;
  thread_local std::string relative;
  below.clear();
  const DirectoryNode* ancestor = &node;
  int base = -1;
  while (ancestor->Parent() != nullptr && base < 0) {
    below.push_back(ancestor);
    ancestor = ancestor->Parent();
    base = Pin(*ancestor);
  }
  relative.clear();
  for (auto it = below.rbegin(); it != below.rend(); ++it) {
    if (!relative.empty()) relative.push_back('/');
    relative.append((*it)->Name());
  }
  if (base >= 0) {
    int fd = OpenBelow(base, relative);
    int error = errno;
    Unpin(*ancestor);
    errno = error;
    return fd;
  }
  ScopedFd root(OpenRoot(ancestor->Name()));
  if (root.Get() < 0) return -1;
  return OpenBelow(root.Get(), relative);
}

// The directory open, holding one unit of DescriptorUnits (if it got one), given back as it is
// closed.
class UnitFd {
 public:
  UnitFd() = default;
  UnitFd(ScopedFd fd, HeldUnits& units) : fd_(std::move(fd)), unit_(units.HandOne()) {}
  UnitFd(UnitFd&& other) noexcept
      : fd_(std::move(other.fd_)), unit_(std::exchange(other.unit_, false)) {}
  UnitFd& operator=(UnitFd&&) = delete;
  ~UnitFd() {
    fd_ = ScopedFd();
    if (unit_) Units().Give(1);
  }
  int Get() const { return fd_.Get(); }
  // Only a descriptor with its unit may be kept.
  bool HasUnit() const { return unit_; }
  // The descriptor to keep; its unit goes with it, given back by CloseKept.
  int Release() {
    unit_ = false;
    return fd_.Release();
  }

 private:
  ScopedFd fd_;
  bool unit_ = false;
};

// Whether an open failed for the process's limit rather than the drive: the walk's own
// descriptors reached it anyway (the process opened more than was counted at the start), so the
// open waits for another listing's descriptor and tries again, for about two seconds, rather
// than fail.
bool TryAgainAfterLimit(int error, int tries) {
  if ((error != EMFILE && error != ENFILE) || tries >= 2000) return false;
  Units().AwaitGive();
  return true;
}

bool IsDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// An entry whose kind cannot be learnt is taken for a subdirectory: its own listing then fails
// and is counted and named, where taking it for a file would drop its subtree unnoticed, and
// failing the whole listing would lose its healthy siblings.
bool IsDirectoryEntry(int directoryFd, const dirent64& entry) {
  if (entry.d_type == DT_DIR) return true;
  if (entry.d_type != DT_UNKNOWN) return false;
  // Some file systems do not fill d_type; ask without following a link.
  struct stat status {};
  if (fstatat(directoryFd, entry.d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) return true;
  return S_ISDIR(status.st_mode);
}

// One buffer per thread: a listing runs to its end before its thread lists anything else.
char* ThreadBuffer() {
  thread_local std::unique_ptr<char[]> buffer(new char[kBufferBytes]);
  return buffer.get();
}

// The mount table node's root carries; null for a root made without one.
const std::shared_ptr<const MountTable>& MountsOf(const DirectoryNode& node) {
  const DirectoryNode* root = &node;
  while (root->Parent() != nullptr) root = root->Parent();
  return root->State().mounts;
}

// Whether a mount point lies below node, so that its subdirectories are compared with the mount
// table; the listing asks before any child exists. Only the ancestors of a
// mount point look for their root's table.
bool MountsBelow(const DirectoryNode& node) {
  if (node.Parent() != nullptr && !node.Parent()->State().mountsBelow) return false;
  const std::shared_ptr<const MountTable>& mounts = MountsOf(node);
  return mounts != nullptr && mounts->HasMountBelow(FullPath(node));
}

// Which subdirectories are other mounts' points: the table, and the directory's path with a
// separator, to which each child's name is appended. Owns its parts, so a listing on an I/O
// thread can use it after its caller has gone.
struct MountFilter {
  std::shared_ptr<const MountTable> mounts;  // null: no mount point lies below the directory
  NativeString childPath;
  std::size_t prefix = 0;
};

// Only below a directory that has a mount point under it is a child's path formed at all.
MountFilter FilterFor(const DirectoryNode& node) {
  MountFilter filter;
  if (node.State().mountsBelow) {
    filter.mounts = MountsOf(node);
    AppendFullPath(node, filter.childPath);
    filter.childPath.append(SeparatorAfter(filter.childPath));
    filter.prefix = filter.childPath.size();
  }
  return filter;
}

// Sorts one entry read into the buffer: false for . and .., and for another mount's point.
// Sets the entry's d_type to DT_DIR or DT_REG, so a later pass over the same buffer asks nothing
// of the system again.
bool SortEntry(int fd, MountFilter& filter, dirent64& entry) {
  if (IsDotOrDotDot(entry.d_name)) return false;
  if (!IsDirectoryEntry(fd, entry)) {
    entry.d_type = DT_REG;
    return true;
  }
  entry.d_type = DT_DIR;
  if (filter.mounts != nullptr) {
    // Each mount is a root of its own: the walk of one root never enters another.
    filter.childPath.resize(filter.prefix);
    filter.childPath.append(entry.d_name);
    if (filter.mounts->IsMountPoint(filter.childPath)) return false;
  }
  return true;
}

NativeView NameOf(const dirent64& entry) { return NativeView(entry.d_name); }

// Copies the sorted entries of buffer[0, size) into files and subdirectories. Returns 0, or
// EOVERFLOW for more entries than a listing holds.
int CopyEntries(int fd, MountFilter& filter, char* buffer, std::size_t size,
                DirectoryListing& files, DirectoryListing& subdirectories) {
  for (std::size_t offset = 0; offset < size;) {
    auto& entry = *reinterpret_cast<dirent64*>(buffer + offset);
    offset += entry.d_reclen;
    if (!SortEntry(fd, filter, entry)) continue;
    NativeView name = NameOf(entry);
    if (files.Size() + subdirectories.Size() >= kMostEntries || !files.Fits(name) ||
        !subdirectories.Fits(name)) {
      return EOVERFLOW;  // a file system that lies, or a folder no one could use
    }
    (entry.d_type == DT_DIR ? subdirectories : files).Add(name, false);
  }
  return 0;
}

// The largest record getdents64 gives: a 255-byte name, its NUL and the header, rounded up.
constexpr std::size_t kLargestEntry = 512;

// Reads every entry of the open directory fd once. With inPlace given, the reads fill the
// thread's buffer one after another while it has room: a directory whose entries all fit stays
// there, sorted (SortEntry) but not copied, *inPlace its size. Otherwise, and once the buffer is
// full, they are copied into files and the names of subdirectories. Returns 0, or the error of the
// read that failed. A read on an I/O thread tells its call of each answer, so the bound counts per
// request.
int ReadEntries(int fd, MountFilter& filter, DirectoryListing& files,
                DirectoryListing& subdirectories, std::size_t* inPlace = nullptr,
                IoCall* call = nullptr) {
  char* buffer = ThreadBuffer();
  std::size_t used = 0;  // bytes of the buffer still held in place
  for (;;) {
    bool holding = inPlace != nullptr && kBufferBytes - used >= kLargestEntry;
    if (!holding && used > 0) {
      // The buffer is full: what it holds goes into the listings, and the reads go on as copies.
      if (int error = CopyEntries(fd, filter, buffer, used, files, subdirectories)) return error;
      used = 0;
      inPlace = nullptr;
    }
    ssize_t got = getdents64(fd, buffer + used, kBufferBytes - used);
    if (call != nullptr) call->Answered();
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (holding) {
      used += static_cast<std::size_t>(got);
      continue;
    }
    if (int error =
            CopyEntries(fd, filter, buffer, static_cast<std::size_t>(got), files, subdirectories)) {
      return error;
    }
  }
  if (inPlace != nullptr) {
    for (std::size_t offset = 0; offset < used;) {
      auto& entry = *reinterpret_cast<dirent64*>(buffer + offset);
      offset += entry.d_reclen;
      if (!SortEntry(fd, filter, entry)) entry.d_type = DT_UNKNOWN;  // left out
    }
    *inPlace = used;
  }
  return 0;
}

// Where an open on an I/O thread starts: a duplicate of the nearest kept ancestor's descriptor
// (the ancestor's own may be closed once its children are done, while a held open still
// resolves from it), or else the root's path; and the names below that start, joined.
struct OpenPlan {
  ScopedFd base;
  std::string rootPath;
  std::string relative;
};

OpenPlan PlanOpen(const DirectoryNode& node) {
  OpenPlan plan;
  std::vector<const DirectoryNode*> below;
  const DirectoryNode* ancestor = &node;
  while (ancestor->Parent() != nullptr && !plan.base.Valid()) {
    below.push_back(ancestor);
    ancestor = ancestor->Parent();
    int base = Pin(*ancestor);
    if (base >= 0) {
      plan.base = ScopedFd(fcntl(base, F_DUPFD_CLOEXEC, 0));
      Unpin(*ancestor);
    }
  }
  if (!plan.base.Valid()) plan.rootPath = ancestor->Name();
  for (auto it = below.rbegin(); it != below.rend(); ++it) {
    if (!plan.relative.empty()) plan.relative.push_back('/');
    plan.relative.append((*it)->Name());
  }
  return plan;
}

// One directory's open and read, on an I/O thread; what it made and its caller did not take is
// let go with it, the descriptor units included, so a call left on a drive that never answers
// keeps its units for as long as it keeps its descriptors.
class ListingCall final : public IoCall {
 public:
  ListingCall(HeldUnits heldUnits, OpenPlan plan, MountFilter filter)
      : units(std::move(heldUnits)), plan_(std::move(plan)), filter_(std::move(filter)) {}
  void Run() override {
    int opened = Open();
    int error = errno;
    Answered();
    // The open is done: of its descriptors only the directory's stays, for the read.
    plan_.base = ScopedFd();
    units.KeepOne();
    if (opened < 0) {
      openError = error;
      return;
    }
    fd = ScopedFd(opened);
    readError = ReadEntries(fd.Get(), filter_, files, subdirectories, nullptr, this);
  }

  HeldUnits units;  // first in, last out: given back after the descriptors are closed
  ScopedFd fd;
  int openError = 0;
  int readError = 0;
  DirectoryListing files;
  DirectoryListing subdirectories;

 private:
  int Open() {
    if (plan_.base.Valid()) return OpenBelow(plan_.base.Get(), plan_.relative);
    if (plan_.relative.empty()) return OpenRoot(plan_.rootPath);
    ScopedFd root(OpenRoot(plan_.rootPath));
    if (root.Get() < 0) return -1;
    return OpenBelow(root.Get(), plan_.relative);
  }

  OpenPlan plan_;
  MountFilter filter_;
};

// Opens and reads node on an I/O thread, waiting at most the drive's bound for each of its
// requests. A drive that has passed its bound once fails every later listing at once, without
// waiting for a turn or for descriptors. The turn comes before the descriptors, so a drive at its
// most calls in flight holds none of the descriptors the other drives' listings need.
UnitFd ReadBounded(const DirectoryNode& node, DriveHealth& drive, DirectoryListing& files,
                   DirectoryListing& subdirectories) {
  for (int tries = 0;; ++tries) {
    auto stuck = [&] {
      return SystemError(ETIMEDOUT, "no answer earlier from the drive of " + FullPath(node));
    };
    if (drive.Stuck()) throw stuck();
    DriveTurn turn = drive.AwaitTurn();
    if (!turn) throw stuck();
    // Before the plan, which holds a descriptor of its own. The wait is the tool's, not the
    // drive's: it never marks the drive, and ends once the drive is found stuck. Each stuck
    // drive keeps a small share of the units at most (MostListingsInFlightPerDrive), so it is
    // short; should many stuck drives keep them all, the listing goes on without after a bound.
    HeldUnits units(std::chrono::steady_clock::now() + drive.Bound(), &drive);
    if (drive.Stuck()) throw stuck();
    auto call = std::make_shared<ListingCall>(std::move(units), PlanOpen(node), FilterFor(node));
    GiveTurn(*call, std::move(turn));
    if (CallBounded(call, drive.Bound(), &drive) == IoOutcome::TimedOut) {
      throw SystemError(ETIMEDOUT, "no answer from directory " + FullPath(node));
    }
    if (call->openError != 0) {
      if (TryAgainAfterLimit(call->openError, tries)) continue;
      throw SystemError(static_cast<std::uint32_t>(call->openError),
                        "cannot open directory " + FullPath(node));
    }
    if (call->readError != 0) {
      throw SystemError(static_cast<std::uint32_t>(call->readError),
                        "cannot read directory " + FullPath(node));
    }
    files = std::move(call->files);
    subdirectories = std::move(call->subdirectories);
    return UnitFd(std::move(call->fd), call->units);
  }
}

// Opens and reads node on the calling thread: a drive that answers or fails.
UnitFd ReadInline(const DirectoryNode& node, DirectoryListing& files,
                  DirectoryListing& subdirectories, std::size_t* inPlace) {
  for (int tries = 0;; ++tries) {
    HeldUnits units(std::chrono::steady_clock::now() + kDefaultFileSystemBound, nullptr);
    ScopedFd fd(OpenDirectory(node));
    if (fd.Get() < 0) {
      int error = errno;
      if (TryAgainAfterLimit(error, tries)) continue;
      throw SystemError(static_cast<std::uint32_t>(error),
                        "cannot open directory " + FullPath(node));
    }
    UnitFd opened(std::move(fd), units);
    MountFilter filter = FilterFor(node);
    if (int error = ReadEntries(opened.Get(), filter, files, subdirectories, inPlace)) {
      throw SystemError(static_cast<std::uint32_t>(error),
                        "cannot read directory " + FullPath(node));
    }
    return opened;
  }
}

}  // namespace

void PrepareListings() {
  const Limits& limits = CurrentLimits();
  // Growing the table now, with one thread, costs no grace period; the kernel rounds it to a
  // power of two and never shrinks it. 65,536 slots take 512 KiB of kernel memory.
  ScopedFd opened(ProcFolder().Get() >= 0 ? -1 : open("/", O_PATH | O_CLOEXEC));
  const int probe = opened.Valid() ? opened.Get() : ProcFolder().Get();
  if (probe < 0) return;
  if (limits.usable > probe + 1) {
    ScopedFd top(fcntl(probe, F_DUPFD_CLOEXEC, limits.usable - 1));
  }
}

// A sixteenth of the units, and at most kMostCallsPerDrive: a stuck drive's calls, each holding
// at most an open's units, keep at most three sixteenths of them.
std::size_t MostListingsInFlightPerDrive() {
  int share = CurrentLimits().units / 16;
  return static_cast<std::size_t>(std::clamp(share, 1, static_cast<int>(kMostCallsPerDrive)));
}

HeldForChildren::~HeldForChildren() {
  if (node_ != nullptr) Retire(*node_);
}

DirectoryContents ListDirectory(DirectoryNode& directory, FileVisitor* visitor) {
  NodeState& state = directory.State();
  // Written before the read, which consults it; no child exists yet.
  state.mountsBelow = MountsBelow(directory);
  DirectoryListing files;
  DirectoryListing names;  // the subdirectories', until their nodes are made
  DriveHealth* drive = state.rootDrive;
  // Entries held in the thread's buffer (ReadEntries): only for a visitor, which takes the files
  // there, and only inline; a read on an I/O thread has its own buffer, gone once it returns.
  std::size_t inPlace = 0;
  UnitFd fd = drive != nullptr && drive->MayHang()
                  ? ReadBounded(directory, *drive, files, names)
                  : ReadInline(directory, files, names, visitor != nullptr ? &inPlace : nullptr);
  const char* buffer = ThreadBuffer();
  std::size_t subdirectories = names.Size();
  for (std::size_t offset = 0; offset < inPlace;) {
    const auto& entry = *reinterpret_cast<const dirent64*>(buffer + offset);
    offset += entry.d_reclen;
    subdirectories += entry.d_type == DT_DIR;
  }
  DirectoryContents contents{std::move(files), Subdirectories(directory, subdirectories)};
  for (std::size_t i = 0; i < names.Size(); ++i) {
    contents.subdirectories.Add(names.Name(i), state.rootDrive);
  }
  for (std::size_t offset = 0; offset < inPlace;) {
    const auto& entry = *reinterpret_cast<const dirent64*>(buffer + offset);
    offset += entry.d_reclen;
    if (entry.d_type == DT_DIR) contents.subdirectories.Add(NameOf(entry), state.rootDrive);
  }
  // Last, once nothing can fail: a visited file is examined for good.
  for (std::size_t offset = 0; offset < inPlace;) {
    const auto& entry = *reinterpret_cast<const dirent64*>(buffer + offset);
    offset += entry.d_reclen;
    if (entry.d_type == DT_REG) visitor->File(NameOf(entry));
  }
  if (subdirectories > 0 && fd.HasUnit() && state.kept.load(std::memory_order_relaxed) == 0 &&
      TakeSlot(directory)) {
    // Its unit goes with it, given back by CloseKept.
    state.kept.store(static_cast<std::uint64_t>(fd.Release()) + 1, std::memory_order_release);
    contents.subdirectories.Held() = HeldForChildren(state);
  }
  return contents;
}

}  // namespace trovik::platform
