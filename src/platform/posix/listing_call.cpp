#include "platform/posix/listing_call.h"

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "platform/drive_call.h"
#include "platform/posix/mount_filter.h"
#include "platform/posix/open_plan.h"

namespace trovik::platform {

namespace {

// One directory's open and read. On an I/O thread, what it made and its caller did not take is
// let go with it, the descriptor units included, so a call left on a drive that never answers
// keeps its units for as long as it keeps its descriptors.
class ListingCall final : public ListingInFlight {
 public:
  ListingCall(HeldUnits heldUnits, OpenPlan plan, MountFilter filter, EntriesInPlace* inPlace,
              bool onDrive, DescriptorBudget& budget)
      : units(std::move(heldUnits)),
        budget_(budget),
        plan_(std::move(plan)),
        filter_(std::move(filter)),
        inPlace_(inPlace),
        onDrive_(onDrive) {
    if (onDrive_) units.SetPassingApart();
  }
  void Run() override {
    int opened = plan_.Open();
    int error = errno;
    if (onDrive_) Answered();
    // The open is done: of its descriptors only the directory's stays, for the read.
    units.KeepOne();
    if (opened < 0) return Fail(static_cast<std::uint32_t>(error), "cannot open directory ");
    fd = ScopedFd(opened);
    if (int failed = ReadEntries(fd.Get(), filter_, files, subdirectories, inPlace_,
                                 onDrive_ ? this : nullptr)) {
      Fail(static_cast<std::uint32_t>(failed), "cannot read directory ");
    }
  }
  // Whether the open met the process's limit rather than the drive's answer.
  bool MetTheLimit() const { return Code() == EMFILE || Code() == ENFILE; }

  std::optional<DirectoryContents> Take(DirectoryNode& directory, int tries) override {
    if (MetTheLimit() && budget_.TryAgainAfterLimit(static_cast<int>(Code()), tries)) {
      return std::nullopt;
    }
    if (Failed()) RaiseFailure(FullPath(directory));
    return ListedContents(directory, UnitFd(std::move(fd), units), files, subdirectories, nullptr,
                          nullptr);
  }

 protected:
  void Left() override { units.GiveBackPassing(); }

 public:
  HeldUnits units;  // first in, last out: given back after the descriptors are closed
  ScopedFd fd;
  DirectoryListing files;
  DirectoryListing subdirectories;

 private:
  DescriptorBudget& budget_;
  OpenPlan plan_;
  MountFilter filter_;
  EntriesInPlace* const inPlace_;  // only on the caller's thread, whose buffer it names
  // Run on an I/O thread within the drive's bound, which each answer renews (a clock read).
  // On the caller's thread no bound watches the call, so it reads no clock.
  const bool onDrive_;
};

}  // namespace

UnitFd ReadListing(const DirectoryNode& node, DriveHealth* drive, DescriptorBudget& budget,
                   DirectoryListing& files, DirectoryListing& subdirectories,
                   EntriesInPlace* inPlace) {
  for (int tries = 0;; ++tries) {
    std::shared_ptr<ListingCall> there;
    std::optional<ListingCall> here;
    ListingCall* call = nullptr;
    if (drive != nullptr) {
      // Before the plan, which holds a descriptor of its own, the units: a wait of the tool's,
      // not the drive's, which never marks the drive and ends once the drive is found stuck.
      // Each stuck drive keeps a small share of the units at most (MostListingsInFlightPerDrive),
      // so it is short; should many stuck drives keep them all, the listing goes on without
      // after a bound.
      auto make = [&] {
        return std::static_pointer_cast<ListingCall>(PrepareListingCall(node, *drive, budget));
      };
      there =
          CallOnDrive<ListingCall>(IoQueue::Tool(), *drive, make, [&] { return FullPath(node); });
      call = there.get();
    } else {
      HeldUnits units(budget, kDefaultFileSystemBound, nullptr);
      // The same call, run on the caller's thread, and never shared.
      call = &here.emplace(std::move(units), OpenPlan(node, budget), MountFilter(node), inPlace,
                           false, budget);
      call->Run();
    }
    if (call->MetTheLimit() && budget.TryAgainAfterLimit(static_cast<int>(call->Code()), tries)) {
      continue;
    }
    if (call->Failed()) call->RaiseFailure(FullPath(node));
    files = std::move(call->files);
    subdirectories = std::move(call->subdirectories);
    return UnitFd(std::move(call->fd), call->units);
  }
}

std::shared_ptr<ListingInFlight> PrepareListingCall(const DirectoryNode& node, DriveHealth& drive,
                                                    DescriptorBudget& budget) {
  auto stuck = [&] {
    return SystemError(TimedOutCode(), "no answer earlier from the drive of " + FullPath(node));
  };
  if (drive.Stuck()) throw stuck();
  HeldUnits units(budget, drive.Bound(), &drive);
  if (drive.Stuck()) throw stuck();
  OpenPlan plan(node, budget);
  plan.Detach();
  return std::make_shared<ListingCall>(std::move(units), std::move(plan), MountFilter(node),
                                       nullptr, true, budget);
}

}  // namespace trovik::platform
