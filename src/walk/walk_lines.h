// What both walks (walk.cpp, drive_walk.cpp) say and keep of a directory: the path of a line,
// a failed listing's count and line, and the children that matches name.
#pragma once

#include <atomic>
#include <utility>

#include "logging/logger.h"
#include "platform/directory.h"
#include "walk/scan_state.h"

namespace trovik::walk_detail {

// The full path of a directory, or of an entry in it, for a line: built only if the line is
// admitted, since a node holds its name alone and the path costs the depth to build.
class PathText final : public Logger::DeferredText {
 public:
  explicit PathText(const platform::DirectoryNode& directory, NativeView name = {})
      : directory_(directory), name_(name) {}
  void AppendTo(NativeString& line) const override {
    platform::AppendFullPath(directory_, line);
    if (!name_.empty()) line.append(SeparatorAfter(directory_.Name())).append(name_);
  }

 private:
  const platform::DirectoryNode& directory_;
  NativeView name_;
};

inline void ReportFailure(const platform::DirectoryNode& directory, ScanState& state) {
  // Counted before the line, so the count is exact even when the line is dropped.
  state.errorCount.fetch_add(1, std::memory_order_relaxed);
  Logger::Error(TROVIK_NATIVE("ProcessDirectory: ERR_NO_ACCESS "), PathText(directory));
}

// The children are walked; those that matches name stay until the matches are written.
inline void KeepIfMatched(platform::Subdirectories& children, ScanState& state) {
  if (children.HoldsMatches()) {
    children.LetGoOfHeld();
    state.matchedDirectories.Add(std::move(children));
  }
}

}  // namespace trovik::walk_detail
