// The one record of a run that every step of the walk shares.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "parallel/bag.h"
#include "parallel/counter.h"
#include "parallel/pool.h"
#include "platform/directory.h"
#include "platform/native.h"
#include "regex/regex.h"
#include "walk/match_list.h"

namespace trovik {

struct ScanState {
  // Compiled before the walk; read-only during it and matched by many threads at once.
  std::optional<regex::Pattern> pattern;
  // Every matching file, kept by whatever thread found it.
  MatchList matches;
  // The nodes that matches name, with their siblings: kept from the end of their parent's walk
  // until the run is over (a root's node is its caller's).
  parallel::ConcurrentBag<platform::Subdirectories> matchedDirectories;
  parallel::ParallelOptions parallelism;
  // Where the walk's listings come from: the system's, or a test's own tree.
  const platform::DirectoryLister* lister = &platform::SystemLister();
  // Grow by atomic increment only; read once the walk has returned. Every thread counts every
  // file, so that count keeps a slot per thread rather than one contended word.
  parallel::ExactCounter filesProcessed;
  std::atomic<std::uint64_t> errorCount{0};
};

}  // namespace trovik
