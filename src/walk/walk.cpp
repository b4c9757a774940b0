#include "walk/walk.h"

#include <vector>

#include "logging/logger.h"

namespace trovik {

namespace {

// Items one thread takes from a loop at a time. A file costs a fraction of a microsecond, so a
// loop over a handful of files is not worth waking another thread; a subdirectory may hold a
// whole tree, so every one is offered.
constexpr std::size_t kFileGrain = 64;
constexpr std::size_t kSubdirectoryGrain = 1;

// What both actions of one directory share; lives until both have finished.
struct DirectoryVisit {
  platform::DirectoryNode& directory;
  ScanState& state;
};

void ReportFailure(const DirectoryVisit& visit) {
  // Counted before the line, so the count is exact even when the line is dropped.
  visit.state.errorCount.fetch_add(1, std::memory_order_relaxed);
  Logger::Error(TROVIK_NATIVE("ProcessDirectory: ERR_NO_ACCESS "), visit.directory.fullPath);
}

void ScanFiles(const DirectoryVisit& visit) {
  try {
    platform::DirectoryListing files;
    {
      platform::BlockingSection waitsOnTheDrive;
      platform::ListDirectory(visit.directory, platform::EntryKind::Files, files);
    }
    platform::ParallelForEach(visit.state.parallelism, files.Size(), kFileGrain,
                              [&](std::size_t i) {
                                ProcessFile(visit.directory, files.Name(i), visit.state);
                              });
  } catch (...) {
    ReportFailure(visit);
  }
}

// Releases what the subdirectory listing kept open, however the action ends.
struct ReleaseOnExit {
  platform::DirectoryNode& directory;
  ~ReleaseOnExit() { platform::ReleaseDirectory(directory); }
};

void ScanSubdirectories(const DirectoryVisit& visit) {
  ReleaseOnExit release{visit.directory};
  try {
    std::vector<platform::DirectoryNode> children;
    {
      platform::DirectoryListing subdirectories;
      platform::BlockingSection waitsOnTheDrive;
      platform::ListDirectory(visit.directory, platform::EntryKind::Subdirectories,
                              subdirectories);
      children.resize(subdirectories.Size());
      for (std::size_t i = 0; i < children.size(); ++i) {
        children[i].fullPath = JoinPath(visit.directory.fullPath, subdirectories.Name(i));
        children[i].parent = &visit.directory;
        children[i].throughLink = subdirectories.ThroughLink(i);
      }
    }
    platform::ParallelForEach(visit.state.parallelism, children.size(), kSubdirectoryGrain,
                              [&](std::size_t i) { ProcessDirectory(children[i], visit.state); });
  } catch (...) {
    ReportFailure(visit);
  }
}

}  // namespace

void ProcessDirectory(platform::DirectoryNode& directory, ScanState& state) {
  DirectoryVisit visit{directory, state};
  Logger::Trace(TROVIK_NATIVE("ProcessDirectory: "), directory.fullPath);
  platform::ParallelInvoke(
      state.parallelism, [&visit] { ScanFiles(visit); }, [&visit] { ScanSubdirectories(visit); });
}

void ProcessFile(const platform::DirectoryNode& directory, NativeView name, ScanState& state) {
  NativeView separator = SeparatorAfter(directory.fullPath);
  Logger::Trace(TROVIK_NATIVE("ProcessFile: "), directory.fullPath, separator, name);
  state.filesProcessed.Increment();
  if (!state.pattern->Matches(name)) return;
  FileEntry match{JoinPath(directory.fullPath, name), directory.fullPath.size() + separator.size()};
  Logger::Info(TROVIK_NATIVE("ProcessFile: Found match @ "), match.fullPath, TROVIK_NATIVE("!"));
  state.matches.Add(std::move(match));
}

}  // namespace trovik
