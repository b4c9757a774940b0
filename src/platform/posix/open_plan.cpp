#include "platform/posix/open_plan.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "platform/posix/descriptor_budget.h"

namespace trovik::platform {

namespace {

constexpr int kListFlags = O_RDONLY;

long Openat2(int base, const char* path, std::uint64_t flags, std::uint64_t resolve) {
  open_how how{};
  how.flags = flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = resolve | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return syscall(SYS_openat2, base, path, &how, sizeof(how));
}

// The same, asked again while the kernel answers "interrupted" or "try again" (a rename or a
// mount racing the lookup): a descriptor, or -1 with errno set.
int Openat2Settled(int base, const char* path, std::uint64_t flags, std::uint64_t resolve) {
  long fd;
  do {
    fd = Openat2(base, path, flags, resolve);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  return static_cast<int>(fd);
}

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
    if (name == "..") {  // as RESOLVE_BENEATH refuses it where the path climbs
      errno = EXDEV;
      return -1;
    }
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

// Whether path could leave the directory it resolves from without a link: absolute, or with a
// ".." component. Names read from a listing never make one (. and .. are left out, and no name
// holds a '/'), but the open does not rely on that.
bool CouldClimb(std::string_view path) {
  if (path.starts_with('/')) return true;
  for (std::size_t at = 0; (at = path.find("..", at)) != std::string_view::npos; at += 2) {
    if ((at == 0 || path[at - 1] == '/') && (at + 2 == path.size() || path[at + 2] == '/')) {
      return true;
    }
  }
  return false;
}

// openat2 in pieces shorter than the system takes at once, none crossing a link or a mount.
// Names alone, with no link followed, cannot leave the base, so RESOLVE_BENEATH is asked for only
// where the path could climb: its lookups and final check that the opened directory lies under
// the base cost a chain of folders 3.5% of its walk.
int OpenResolved(int base, std::string_view path) {
  constexpr std::size_t kLongest = PATH_MAX - 1;
  const std::uint64_t below = RESOLVE_NO_XDEV | (CouldClimb(path) ? RESOLVE_BENEATH : 0);
  ScopedFd current;  // none while the next piece resolves from base
  auto open = [&](std::string_view piece, std::uint64_t flags) {
    std::string text(piece);
    return Openat2Settled(current.Valid() ? current.Get() : base, text.c_str(), flags, below);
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
  return HasOpenat2() ? OpenResolved(base, path) : OpenByComponents(base, path);
}

// The mount an open directory or a path lies on, asked without a request to its drive (no
// refresh of its attributes); 0 where the kernel does not tell (before 5.8).
std::uint64_t MountOf(int base, const char* path, int flags) {
  struct statx x = {};
  if (statx(base, path, flags | AT_STATX_DONT_SYNC, STATX_MNT_ID, &x) != 0) return 0;
  return (x.stx_mask & STATX_MNT_ID) != 0 ? x.stx_mnt_id : 0;
}

constexpr int kNotThisWay = -2;

// A directory below a root that keeps no descriptor, by one open of the whole path, so that an
// open held by a drive that stopped answering keeps one descriptor (the kernel's for the open),
// not the root's as well: at the lowest limits the rest of the walk needs that one. No link is
// followed in any component, as for the root itself, and the directory must lie on the root's
// mount: a path that only descends cannot come back to that mount once it has left it, so this
// refuses what RESOLVE_NO_XDEV does. kNotThisWay where the open must resolve from the root's
// descriptor instead: a path that could climb, one too long for one call, or no mount ids.
int OpenWhole(const std::string& root, std::string_view relative) {
  if (CouldClimb(relative)) return kNotThisWay;
  std::string whole = root;
  if (whole.empty() || whole.back() != '/') whole += '/';
  whole += relative;
  if (whole.size() >= PATH_MAX) return kNotThisWay;
  const std::uint64_t rootMount = MountOf(AT_FDCWD, root.c_str(), AT_SYMLINK_NOFOLLOW);
  if (rootMount == 0) return kNotThisWay;
  ScopedFd opened(Openat2Settled(AT_FDCWD, whole.c_str(), kListFlags, 0));
  if (!opened.Valid()) return -1;
  if (MountOf(opened.Get(), "", AT_EMPTY_PATH) != rootMount) {
    errno = EXDEV;
    return -1;
  }
  return opened.Release();
}

// A root by its absolute path: mounts on the way are crossed (/ to /home), links are not.
int OpenRoot(const std::string& path) {
  if (HasOpenat2()) return Openat2Settled(AT_FDCWD, path.c_str(), kListFlags, 0);
  return open(path.c_str(), kListFlags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

bool HasOpenat2() {
  // Asked of /proc, opened already: opening the root would be a request to its drive.
  static const bool has = [] {
    const int proc = ProcFolder().Get();
    ScopedFd probe(
        static_cast<int>(Openat2(proc >= 0 ? proc : AT_FDCWD, proc >= 0 ? "." : "/", O_RDONLY, 0)));
    return probe.Valid();
  }();
  return has;
}

// A root's descriptor stays kept while its drive is walked, but a root is opened again by its
// path should it be missing. The names below the start are joined from the end, as
// AppendFullPath does, so a plan costs no list of its nodes.
OpenPlan::OpenPlan(const DirectoryNode& node, DescriptorBudget& budget) : budget_(&budget) {
  const DirectoryNode* ancestor = &node;
  std::size_t length = 0;
  while (ancestor->Parent() != nullptr) {
    length += ancestor->Name().size() + (length == 0 ? 0 : 1);
    ancestor = ancestor->Parent();
    base_ = budget.Pin(ancestor->State());
    if (base_ >= 0) {
      pinned_ = &ancestor->State();
      break;
    }
  }
  if (base_ < 0) rootPath_ = ancestor->Name();
  relative_.resize(length);
  std::size_t end = length;
  for (const DirectoryNode* n = &node; n != ancestor; n = n->Parent()) {
    end -= n->Name().size();
    relative_.replace(end, n->Name().size(), n->Name());
    if (end > 0) relative_[--end] = '/';
  }
}

OpenPlan::OpenPlan(OpenPlan&& other) noexcept
    : budget_(other.budget_),
      pinned_(std::exchange(other.pinned_, nullptr)),
      base_(std::exchange(other.base_, -1)),
      owned_(std::move(other.owned_)),
      detachError_(other.detachError_),
      rootPath_(std::move(other.rootPath_)),
      relative_(std::move(other.relative_)) {}

void OpenPlan::Unpin() {
  if (pinned_ == nullptr) return;
  budget_->Unpin(*std::exchange(pinned_, nullptr));
  if (!owned_.Valid()) base_ = -1;
}

void OpenPlan::Detach() {
  if (pinned_ == nullptr) return;
  owned_ = ScopedFd(fcntl(base_, F_DUPFD_CLOEXEC, 0));
  base_ = owned_.Get();
  // Without a duplicate the limit was met: the open fails as one that met it, and is tried again.
  if (base_ < 0) detachError_ = errno;
  Unpin();
}

int OpenPlan::Open() {
  int fd;
  if (detachError_ != 0) {
    errno = detachError_;
    fd = -1;
  } else if (base_ >= 0) {
    fd = OpenBelow(base_, relative_);
  } else if (relative_.empty()) {
    fd = OpenRoot(rootPath_);
  } else {
    fd = HasOpenat2() ? OpenWhole(rootPath_, relative_) : kNotThisWay;
    if (fd == kNotThisWay) {
      ScopedFd root(OpenRoot(rootPath_));
      fd = root.Valid() ? OpenBelow(root.Get(), relative_) : -1;
    }
  }
  int error = errno;
  Unpin();
  owned_ = ScopedFd();
  base_ = -1;
  errno = error;
  return fd;
}

}  // namespace trovik::platform
