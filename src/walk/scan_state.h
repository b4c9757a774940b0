// The one record of a run that every step of the walk shares.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "parallel/bag.h"
#include "parallel/counter.h"
#include "parallel/pool.h"
#include "platform/directory.h"
#include "platform/native.h"
#include "regex/regex.h"

namespace trovik {

// A matching file met during the walk.
struct FileEntry {
  NativeString fullPath;
};

struct ScanState {
  // Compiled before the walk; read-only during it and matched by many threads at once.
  std::optional<regex::Pattern> pattern;
  // Every matching file, added from whatever thread found it.
  parallel::ConcurrentBag<FileEntry> matches;
  parallel::ParallelOptions parallelism;
  // Where the walk's listings come from: the system's, or a test's own tree.
  const platform::DirectoryLister* lister = &platform::SystemLister();
  // Grow by atomic increment only; read once the walk has returned. Every thread counts every
  // file, so that count keeps a slot per thread rather than one contended word.
  parallel::ExactCounter filesProcessed;
  std::atomic<std::uint64_t> errorCount{0};
};

}  // namespace trovik
