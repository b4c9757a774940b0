#include "platform/posix/listing_call.h"

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "platform/io_queue.h"
#include "platform/posix/mount_filter.h"
#include "platform/posix/open_plan.h"
#include "platform/system_error.h"

namespace trovik::platform {

namespace {

// One directory's open and read. On an I/O thread, what it made and its caller did not take is
// let go with it, the descriptor units included, so a call left on a drive that never answers
// keeps its units for as long as it keeps its descriptors.
class ListingCall final : public IoCall {
 public:
  ListingCall(HeldUnits heldUnits, OpenPlan plan, MountFilter filter, EntriesInPlace* inPlace)
      : units(std::move(heldUnits)),
        plan_(std::move(plan)),
        filter_(std::move(filter)),
        inPlace_(inPlace) {}
  void Run() override {
    int opened = plan_.Open();
    int error = errno;
    Answered();
    // The open is done: of its descriptors only the directory's stays, for the read.
    units.KeepOne();
    if (opened < 0) {
      openError = error;
      return;
    }
    fd = ScopedFd(opened);
    readError = ReadEntries(fd.Get(), filter_, files, subdirectories, inPlace_, this);
  }

  HeldUnits units;  // first in, last out: given back after the descriptors are closed
  ScopedFd fd;
  int openError = 0;
  int readError = 0;
  DirectoryListing files;
  DirectoryListing subdirectories;

 private:
  OpenPlan plan_;
  MountFilter filter_;
  EntriesInPlace* const inPlace_;  // only on the caller's thread, whose buffer it names
};

// Runs call on an I/O thread within drive's bound; false when the drive is stuck, or was found
// stuck by this call. The turn comes before the descriptors, so a drive at its most calls in
// flight holds none of the descriptors the other drives' listings need.
template <class MakeCall>
std::shared_ptr<ListingCall> CallOnDrive(DriveHealth& drive, MakeCall make, bool& answered) {
  answered = false;
  if (drive.Stuck()) return nullptr;
  DriveTurn turn = drive.AwaitTurn();
  if (!turn) return nullptr;
  std::shared_ptr<ListingCall> call = make();
  if (drive.Stuck()) return nullptr;
  GiveTurn(*call, std::move(turn));
  answered = CallBounded(call, drive.Bound(), &drive) == IoOutcome::Done;
  return call;
}

}  // namespace

UnitFd ReadListing(const DirectoryNode& node, DriveHealth* drive, DescriptorBudget& budget,
                   DirectoryListing& files, DirectoryListing& subdirectories,
                   EntriesInPlace* inPlace) {
  for (int tries = 0;; ++tries) {
    std::shared_ptr<ListingCall> there;
    std::optional<ListingCall> here;
    ListingCall* call = nullptr;
    if (drive != nullptr) {
      auto make = [&] {
        // Before the plan, which holds a descriptor of its own. The wait is the tool's, not the
        // drive's: it never marks the drive, and ends once the drive is found stuck. Each stuck
        // drive keeps a small share of the units at most (MostListingsInFlightPerDrive), so it
        // is short; should many stuck drives keep them all, the listing goes on without after a
        // bound.
        HeldUnits units(budget, std::chrono::steady_clock::now() + drive->Bound(), drive);
        OpenPlan plan(node, budget);
        plan.Detach();
        return std::make_shared<ListingCall>(std::move(units), std::move(plan), MountFilter(node),
                                             nullptr);
      };
      bool answered = false;
      there = CallOnDrive(*drive, make, answered);
      call = there.get();
      if (call == nullptr) {
        throw SystemError(ETIMEDOUT, "no answer earlier from the drive of " + FullPath(node));
      }
      if (!answered) throw SystemError(ETIMEDOUT, "no answer from directory " + FullPath(node));
    } else {
      HeldUnits units(budget, std::chrono::steady_clock::now() + kDefaultFileSystemBound, nullptr);
      // The same call, run on the caller's thread, and never shared.
      call = &here.emplace(std::move(units), OpenPlan(node, budget), MountFilter(node), inPlace);
      call->Run();
    }
    if (call->openError != 0) {
      if (budget.TryAgainAfterLimit(call->openError, tries)) continue;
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

}  // namespace trovik::platform
