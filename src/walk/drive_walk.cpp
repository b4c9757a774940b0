// The protocol:
// - A Visit is a directory whose listing was taken: it owns its children's nodes, and lives until
//   every child's walk has ended (open counts them, and its own taking). The one that brings open
//   to 0 keeps the children that matches name, frees the visit and ends one of its parent's, up to
//   the root, whose end ends the walk. unlisted counts the children whose listings have not
//   ended: once none has, what the listing holds for their opens (a kept descriptor) goes.
// - A Listing settles one call: the thread that ran it, or the watcher that gave up on it,
//   whichever comes first (Settle). Only the one that settles touches the walk for it: a call
//   left on an I/O thread holds the walk's record alive and nothing else, and when the kernel lets
//   it go it finds itself settled and ends.
// - The calls posted and not settled are in inFlight_, the listings waiting for a turn in
//   waiting_, both under lock_. A turn is asked for (DriveHealth::TryTurn) under lock_ and given
//   back under it, before the waiting are looked at, so a waiting listing is never left once no
//   call is in flight. The drive is marked stuck under lock_ too, and a listing is queued or
//   posted only while it is not: after the watcher has failed what was in flight and waiting,
//   nothing new is left there.
#include "walk/drive_walk.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "logging/logger.h"
#include "parallel/pool.h"
#include "walk/walk.h"
#include "walk/walk_lines.h"

namespace trovik {

namespace {

using platform::DirectoryNode;
using platform::DriveHealth;
using platform::DriveTurn;
using platform::IoQueue;
using platform::ListingInFlight;
using walk_detail::KeepIfMatched;
using walk_detail::PathText;
using walk_detail::ReportFailure;

// How often the watcher looks at the calls in flight: a small share of any drive's bound.
constexpr std::chrono::milliseconds kWatchSlice{100};

struct Visit {
  Visit(DirectoryNode& directory, Visit* parentVisit, platform::Subdirectories subdirectories)
      : node(directory),
        parent(parentVisit),
        children(std::move(subdirectories)),
        open(children.Size() + 1),
        unlisted(children.Size()) {}
  DirectoryNode& node;
  Visit* const parent;  // null for the root's
  platform::Subdirectories children;
  std::atomic<std::size_t> open;
  std::atomic<std::size_t> unlisted;
};

// A directory to list: its node (the root, or a child of parent's), and how often its open met
// the process's limit.
struct Wanted {
  DirectoryNode* node;
  Visit* parent;
  int tries;
};

class DriveWalk;

class Listing final : public platform::IoCall::Then {
 public:
  Listing(std::shared_ptr<DriveWalk> walk, Wanted wanted)
      : walk_(std::move(walk)), wanted_(wanted) {}
  void Ran(platform::IoCall& call) override;
  // True for exactly one caller: the one that answers for the listing.
  bool Settle() { return !settled_.exchange(true, std::memory_order_acq_rel); }
  const Wanted& What() const { return wanted_; }

  std::size_t slot = 0;  // where it is in the walk's inFlight_; guarded by the walk's lock

 private:
  const std::shared_ptr<DriveWalk> walk_;
  const Wanted wanted_;
  std::atomic<bool> settled_{false};
};

class DriveWalk final : public std::enable_shared_from_this<DriveWalk> {
 public:
  DriveWalk(ScanState& state, DriveHealth& drive) : state_(state), drive_(drive) {}

  void Walk(DirectoryNode& root) {
    Want({&root, nullptr, 0});
    Watch();
  }

  // On the thread that ran the call, once it has run.
  void Ran(Listing& listing, ListingInFlight& call) {
    if (!listing.Settle()) return;  // the watcher failed it
    {
      std::lock_guard<std::mutex> hold(lock_);
      Forget(listing);
      call.EndTurn();
    }
    StartWaiting();
    Take(listing.What(), call);
  }

 private:
  struct InFlight {
    std::shared_ptr<ListingInFlight> call;
    Listing* listing;
  };

  // A listing to make: now if the drive has a turn free, else once one is.
  void Want(const Wanted& wanted) {
    {
      std::unique_lock<std::mutex> hold(lock_);
      if (!drive_.Stuck()) {
        DriveTurn turn = drive_.TryTurn();
        if (!turn) {
          waiting_.push_back(wanted);
          return;
        }
        hold.unlock();
        if (!Start(wanted, std::move(turn))) StartWaiting();
        return;
      }
    }
    Fail(wanted);
  }

  // Makes and posts the listing with the turn given; false when it failed (and was counted)
  // instead, its turn given back.
  bool Start(const Wanted& wanted, DriveTurn turn) {
    Logger::Trace(TROVIK_NATIVE("ProcessDirectory: "), PathText(*wanted.node));
    std::shared_ptr<ListingInFlight> call;
    std::shared_ptr<Listing> listing;
    try {
      call = state_.lister->Prepare(*wanted.node);
      listing = std::make_shared<Listing>(shared_from_this(), wanted);
    } catch (...) {
      turn = DriveTurn();
      Fail(wanted);
      return false;
    }
    call->SetThen(listing);
    platform::GiveTurn(*call, std::move(turn));
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (!drive_.Stuck()) {
        listing->slot = inFlight_.size();
        inFlight_.push_back({call, listing.get()});
        listing.reset();
      }
    }
    if (listing) {  // stuck meanwhile: never posted, its turn goes with it
      call.reset();
      Fail(wanted);
      return false;
    }
    IoQueue::Tool().Post(call);
    return true;
  }

  // Starts waiting listings while the drive has turns free.
  void StartWaiting() {
    for (;;) {
      Wanted next{};
      DriveTurn turn;
      {
        std::lock_guard<std::mutex> hold(lock_);
        if (waiting_.empty() || drive_.Stuck()) return;
        turn = drive_.TryTurn();
        if (!turn) return;
        next = waiting_.back();
        waiting_.pop_back();
      }
      Start(next, std::move(turn));
    }
  }

  void Forget(Listing& listing) {
    std::size_t slot = listing.slot;
    if (slot >= inFlight_.size() || inFlight_[slot].listing != &listing) return;  // the watcher's
    if (slot + 1 != inFlight_.size()) {
      inFlight_[slot] = std::move(inFlight_.back());
      inFlight_[slot].listing->slot = slot;
    }
    inFlight_.pop_back();
  }

  void Take(const Wanted& wanted, ListingInFlight& call) {
    std::optional<platform::DirectoryContents> contents;
    try {
      contents = call.Take(*wanted.node, wanted.tries);
    } catch (...) {
      Fail(wanted);
      return;
    }
    if (!contents) {  // met the process's limit: once more
      Want({wanted.node, wanted.parent, wanted.tries + 1});
      return;
    }
    Listed(wanted.parent);
    auto* visit = new Visit(*wanted.node, wanted.parent, std::move(contents->subdirectories));
    for (std::size_t i = 0; i < visit->children.Size(); ++i) {
      Want({&visit->children[i], visit, 0});
    }
    const platform::DirectoryListing& files = contents->files;
    for (std::size_t i = 0; i < files.Size(); ++i) ProcessFile(visit->node, files.Name(i), state_);
    Ended(visit);
  }

  // A listing that failed fails both of its directory's actions, as in the nested walk.
  void Fail(const Wanted& wanted) {
    ReportFailure(*wanted.node, state_);
    ReportFailure(*wanted.node, state_);
    Listed(wanted.parent);
    Ended(wanted.parent);
  }

  void Listed(Visit* parent) {
    if (parent != nullptr && parent->unlisted.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      parent->children.LetGoOfHeld();
    }
  }

  void Ended(Visit* visit) {
    while (visit != nullptr) {
      if (visit->open.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
      Visit* parent = visit->parent;
      KeepIfMatched(visit->children, state_);
      delete visit;
      visit = parent;
    }
    {
      std::lock_guard<std::mutex> hold(lock_);
      done_ = true;
    }
    changed_.notify_all();
  }

  // Until the walk has ended: gives up on the calls in flight once one is overdue (or the drive
  // was found stuck elsewhere), and runs a call itself where no I/O thread can come for it.
  void Watch() {
    parallel::BlockingSection waitsOnTheDrive;
    std::unique_lock<std::mutex> hold(lock_);
    bool ranOne = false;
    while (!done_) {
      if (!ranOne) changed_.wait_for(hold, kWatchSlice);
      ranOne = false;
      if (done_) break;
      bool late = drive_.Stuck();
      for (std::size_t i = 0; !late && i < inFlight_.size(); ++i) {
        late = inFlight_[i].call->Overdue(drive_.Bound());
      }
      if (late) {
        drive_.MarkStuck();
        std::vector<InFlight> left = std::move(inFlight_);
        std::vector<Wanted> unstarted = std::move(waiting_);
        inFlight_.clear();
        waiting_.clear();
        hold.unlock();
        for (InFlight& call : left) {
          if (!call.listing->Settle()) continue;  // answered meanwhile: taken by its thread
          IoQueue::Tool().GiveUp(call.call);
          Fail(call.listing->What());
        }
        for (const Wanted& wanted : unstarted) Fail(wanted);
        hold.lock();
        continue;
      }
      std::vector<std::shared_ptr<ListingInFlight>> queued;
      queued.reserve(inFlight_.size());
      for (const InFlight& call : inFlight_) queued.push_back(call.call);
      hold.unlock();
      for (const std::shared_ptr<ListingInFlight>& call : queued) {
        ranOne = IoQueue::Tool().RunIfNoThreadComes(call) || ranOne;
      }
      queued.clear();
      hold.lock();
    }
  }

  ScanState& state_;
  DriveHealth& drive_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<InFlight> inFlight_;  // guarded by lock_
  std::vector<Wanted> waiting_;     // guarded by lock_; the newest is started first
  bool done_ = false;               // guarded by lock_
};

void Listing::Ran(platform::IoCall& call) {
  walk_->Ran(*this, static_cast<ListingInFlight&>(call));
}

}  // namespace

void WalkDriveThatMayHold(DirectoryNode& root, ScanState& state, DriveHealth& drive) {
  std::make_shared<DriveWalk>(state, drive)->Walk(root);
}

}  // namespace trovik
