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

namespace trovik {

// A matching file met during the walk: its directory's node (kept for it, see
// ScanState::matchedDirectories) and its own name, so a match costs its name, not its path.
class FileEntry {
 public:
  FileEntry() = default;
  FileEntry(const platform::DirectoryNode& directory, NativeView name)
      : directory_(&directory), name_(new NativeChar[name.size() + 1]) {
    // Names hold no NUL on either system, so the end needs no length of its own.
    name.copy(name_.get(), name.size());
    name_[name.size()] = NativeChar{};
  }

  NativeView Name() const { return name_.get(); }
  // Appends the full path to out: the directory's, a separator, the name.
  void AppendFullPath(NativeString& out) const {
    platform::AppendFullPath(*directory_, out);
    out.append(SeparatorAfter(directory_->Name())).append(Name());
  }
  NativeString FullPath() const {
    NativeString path;
    AppendFullPath(path);
    return path;
  }

 private:
  const platform::DirectoryNode* directory_ = nullptr;
  std::unique_ptr<NativeChar[]> name_;
};

struct ScanState {
  // Compiled before the walk; read-only during it and matched by many threads at once.
  std::optional<regex::Pattern> pattern;
  // Every matching file, added from whatever thread found it.
  parallel::ConcurrentBag<FileEntry> matches;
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
