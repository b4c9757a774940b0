#include "walk/walk.h"

#include <deque>
#include <exception>
#include <utility>

#include "logging/logger.h"
#include "walk/drive_walk.h"
#include "walk/walk_lines.h"

namespace trovik {

namespace {

// Items one thread takes from a loop at a time. A file costs a fraction of a microsecond, so a
// loop over a handful of files is not worth waking another thread; a subdirectory may hold a
// whole tree, so every one is offered.
constexpr std::size_t kFileGrain = 64;
constexpr std::size_t kSubdirectoryGrain = 1;

// What both actions of one directory share; lives until both have finished. The directory is
// read once, before the actions start; each action takes its part of the read, or meets the
// read's failure as a failure of its own listing.
struct DirectoryVisit {
  platform::DirectoryNode& directory;
  ScanState& state;
  platform::DirectoryContents contents;
  std::exception_ptr readFailure;
};

using walk_detail::KeepIfMatched;
using walk_detail::PathText;
using walk_detail::ReportFailure;

void ReportFailure(const DirectoryVisit& visit) { ReportFailure(visit.directory, visit.state); }

// The files' names go once the files are examined, not when the subtree is done.
void ScanFiles(DirectoryVisit& visit) {
  try {
    if (visit.readFailure) std::rethrow_exception(visit.readFailure);
    platform::DirectoryListing files = std::move(visit.contents.files);
    parallel::ParallelForEach(
        visit.state.parallelism, files.Size(), kFileGrain,
        [&](std::size_t i) { ProcessFile(visit.directory, files.Name(i), visit.state); });
  } catch (...) {
    ReportFailure(visit);
  }
}

// The children, and whatever their listing holds for them, go once all of them are walked.
void ScanSubdirectories(DirectoryVisit& visit) {
  try {
    if (visit.readFailure) std::rethrow_exception(visit.readFailure);
    platform::Subdirectories& children = visit.contents.subdirectories;
    parallel::ParallelForEach(visit.state.parallelism, children.Size(), kSubdirectoryGrain,
                              [&](std::size_t i) { ProcessDirectory(children[i], visit.state); });
  } catch (...) {
    ReportFailure(visit);
  }
}

// One open and one pass over the entries serve both actions, so the walk sees one snapshot of
// the directory. A read that fails fails both actions, each counted and named by itself.
void ReadDirectory(DirectoryVisit& visit) {
  // Files the listing hands over where it read them (a directory read in one piece) are examined
  // there, on this thread, with no copy of their names; the rest come in the contents.
  class Examine final : public platform::FileVisitor {
   public:
    explicit Examine(DirectoryVisit& visit) : visit_(visit) {}
    void File(NativeView name) override { ProcessFile(visit_.directory, name, visit_.state); }

   private:
    DirectoryVisit& visit_;
  };
  try {
    parallel::BlockingSection waitsOnTheDrive;
    Examine examine(visit);
    visit.contents = visit.state.lister->ListVisiting(visit.directory, examine);
  } catch (...) {
    visit.readFailure = std::current_exception();
  }
}

}  // namespace

void ProcessDirectory(platform::DirectoryNode& directory, ScanState& state) {
  // A level with one subdirectory, and so every level of a chain, goes on to that subdirectory
  // in this frame rather than a nested one: a chain thousands of levels deep then takes no stack,
  // no hand-off to another thread and no task per level, only its nodes and a slot here each.
  std::deque<platform::Subdirectories> chain;
  platform::DirectoryNode* level = &directory;
  for (;;) {
    DirectoryVisit visit{*level, state, {}, {}};
    Logger::Trace(TROVIK_NATIVE("ProcessDirectory: "), PathText(*level));
    ReadDirectory(visit);
    // The one child is open and read: what its parent's listing held for its open (POSIX: the
    // parent's descriptor) has served, and goes now rather than at the chain's end, so a chain
    // holds two descriptors, not one per level.
    if (!chain.empty()) chain.back().LetGoOfHeld();
    if (!visit.readFailure && visit.contents.subdirectories.Size() == 1) {
      ScanFiles(visit);
      chain.push_back(std::move(visit.contents.subdirectories));
      level = &chain.back()[0];
      continue;
    }
    parallel::ParallelInvoke([&visit] { ScanFiles(visit); },
                             [&visit] { ScanSubdirectories(visit); });
    KeepIfMatched(visit.contents.subdirectories, state);
    break;
  }
  // From the deepest level up, as the nested walk would have returned.
  while (!chain.empty()) {
    KeepIfMatched(chain.back(), state);
    chain.pop_back();
  }
}

void ProcessFile(const platform::DirectoryNode& directory, NativeView name, ScanState& state) {
  Logger::Trace(TROVIK_NATIVE("ProcessFile: "), PathText(directory, name));
  state.filesProcessed.Increment();
  bool matched;
  try {
    matched = state.pattern->Matches(name);
  } catch (const regex::MatchError&) {
    // A name the engine cannot decide is one failure of its folder's listing; the folder's other
    // files are still examined, where a failure escaping the loop would drop them unnamed.
    ReportFailure(directory, state);
    return;
  }
  if (!matched) return;
  Logger::Info(TROVIK_NATIVE("ProcessFile: Found match @ "), PathText(directory, name),
               TROVIK_NATIVE("!"));
  directory.KeepForMatches();
  state.matches.Add(directory, name);
}

void WalkRoot(platform::DirectoryNode& root, ScanState& state) {
  if (platform::DriveHealth* drive = state.lister->DriveThatMayHold(root)) {
    WalkDriveThatMayHold(root, state, *drive);
  } else {
    ProcessDirectory(root, state);
  }
}

}  // namespace trovik
