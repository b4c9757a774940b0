// The one record of a run that every step of the walk shares.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/bag.h"
#include "platform/counter.h"
#include "platform/directory.h"
#include "platform/native.h"
#include "platform/pool.h"
#include "platform/regex.h"

namespace trovik {

// A file met during the walk: its full path, the name being the last component from nameOffset.
struct FileEntry {
  NativeString fullPath;
  std::size_t nameOffset = 0;
};

struct ScanState {
  // Compiled before the walk; read-only during it and matched by many threads at once.
  std::optional<platform::Pattern> pattern;
  // Every matching file, added from whatever thread found it.
  platform::ConcurrentBag<FileEntry> matches;
  platform::ParallelOptions parallelism;
  // Where the walk's listings come from: the system's, or a test's own tree.
  const platform::DirectoryLister* lister = &platform::SystemLister();
  // Grow by atomic increment only; read once the walk has returned. Every thread counts every
  // file, so that count keeps a slot per thread rather than one contended word.
  platform::ExactCounter filesProcessed;
  std::atomic<std::uint64_t> errorCount{0};
};

}  // namespace trovik
