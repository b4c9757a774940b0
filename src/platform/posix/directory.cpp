// Directory listing on POSIX. The parts, each in a file of its own:
// - descriptor_budget: the descriptors the listings hold (units for the opens in flight, slots
//   for directories kept open for their children), given its limits; here the process's are read
//   once and the one budget of the process is made.
// - open_plan: where an open starts (the nearest ancestor that kept a descriptor, or the root's
//   path) and the open itself, which no link or mount in the tree can steer.
// - mount_filter: which subdirectories are other mounts' points, left out.
// - entries: reading an open directory's entries and sorting them into files and subdirectories.
// - listing_call: the open and read as one call, run on an I/O thread with the drive's bound
//   where the drive may hold a call, else on the caller's thread.
// This file joins them: the listing, then the nodes of its subdirectories, then the descriptor
// kept for them.
#include "platform/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>

#include "platform/io_queue.h"
#include "platform/posix/descriptor_budget.h"
#include "platform/posix/listing_call.h"
#include "platform/posix/mount_filter.h"
#include "platform/posix/posix.h"

namespace trovik::platform {

namespace {

constexpr rlim_t kWantedDescriptors = 65536;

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

struct ProcessDescriptors {
  int usable = 0;  // descriptors the process may have open
  DescriptorLimits limits;
};

// Read once: the soft limit is raised toward the hard one first (a deep tree wants one descriptor
// per level), and the walk may hold what the process may open, less what is open already.
const ProcessDescriptors& Process() {
  static const ProcessDescriptors process = [] {
    ProcessDescriptors read;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return read;
    if (limit.rlim_cur < kWantedDescriptors && limit.rlim_cur < limit.rlim_max) {
      rlimit raised = limit;
      raised.rlim_cur = std::min(limit.rlim_max, kWantedDescriptors);
      if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    read.usable = static_cast<int>(std::min(limit.rlim_cur, kWantedDescriptors));
    read.limits = DescriptorLimits::ForFree(read.usable - OpenNow(read.usable));
    return read;
  }();
  return process;
}

DescriptorBudget& Budget() {
  static DescriptorBudget budget(Process().limits);
  return budget;
}

}  // namespace

void PrepareListings() {
  const int usable = Process().usable;
  Budget();
  // Growing the table now, with one thread, costs no grace period; the kernel rounds it to a
  // power of two and never shrinks it. 65,536 slots take 512 KiB of kernel memory.
  ScopedFd opened(ProcFolder().Get() >= 0 ? -1 : open("/", O_PATH | O_CLOEXEC));
  const int probe = opened.Valid() ? opened.Get() : ProcFolder().Get();
  if (probe < 0) return;
  if (usable > probe + 1) {
    ScopedFd top(fcntl(probe, F_DUPFD_CLOEXEC, usable - 1));
  }
}

std::size_t MostListingsInFlightPerDrive() {
  return Budget().MostListingsPerDrive(kMostCallsPerDrive);
}

HeldForChildren::~HeldForChildren() {
  if (node_ != nullptr) budget_->Retire(*node_);
}

DirectoryContents ListedContents(DirectoryNode& directory, UnitFd fd, DirectoryListing& files,
                                 DirectoryListing& names, EntriesInPlace* inPlace,
                                 FileVisitor* visitor) {
  NodeState& state = directory.State();
  std::size_t subdirectories =
      names.Size() + (inPlace != nullptr ? inPlace->Count(EntryKind::Subdirectories) : 0);
  DirectoryContents contents{std::move(files), Subdirectories(directory, subdirectories)};
  for (std::size_t i = 0; i < names.Size(); ++i) {
    contents.subdirectories.Add(names.Name(i), state.rootDrive);
  }
  if (inPlace != nullptr) {
    inPlace->ForEach(EntryKind::Subdirectories,
                     [&](NativeView name) { contents.subdirectories.Add(name, state.rootDrive); });
    // Last, once nothing can fail: a visited file is examined for good.
    inPlace->ForEach(EntryKind::Files, [&](NativeView name) { visitor->File(name); });
  }
  DescriptorBudget& budget = Budget();
  if (subdirectories > 0 && fd.HasUnit() && state.kept.load(std::memory_order_relaxed) == 0 &&
      budget.Keep(directory, fd.Get())) {
    fd.Release();  // its unit goes with it, given back as the slot is let go
    contents.subdirectories.Held() = HeldForChildren(state, budget);
  }
  return contents;
}

DirectoryContents ListDirectory(DirectoryNode& directory, FileVisitor* visitor) {
  NodeState& state = directory.State();
  // Written before the read, which consults it; no child exists yet.
  state.mountsBelow = MountsBelow(directory);
  DirectoryListing files;
  DirectoryListing names;  // the subdirectories', until their nodes are made
  // Entries held in the thread's buffer: only for a visitor, which takes the files there, and
  // only on this thread; a read on an I/O thread has its own buffer, gone once it returns.
  EntriesInPlace inPlace;
  EntriesInPlace* here = visitor != nullptr ? &inPlace : nullptr;
  UnitFd fd = ReadListing(directory, DriveThatMayHold(directory), Budget(), files, names, here);
  return ListedContents(directory, std::move(fd), files, names, here, visitor);
}

DriveHealth* DriveThatMayHold(const DirectoryNode& directory) {
  DriveHealth* drive = directory.State().rootDrive;
  return drive != nullptr && drive->MayHang() ? drive : nullptr;
}

std::shared_ptr<ListingInFlight> PrepareListing(DirectoryNode& directory) {
  // As in ListDirectory, before the read.
  directory.State().mountsBelow = MountsBelow(directory);
  return PrepareListingCall(directory, *directory.State().rootDrive, Budget());
}

}  // namespace trovik::platform
