// A lister's listing in steps where the lister has no steps of its own: the whole listing runs on
// the I/O thread, through the lister, so it reads the node there (fit for a tree that is served
// from memory, which never holds a call for good).
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "platform/directory.h"

namespace trovik::platform {

namespace {

class ListingThrough final : public ListingInFlight {
 public:
  ListingThrough(const DirectoryLister& lister, DirectoryNode& directory)
      : lister_(lister), directory_(directory) {}
  void Run() override {
    try {
      contents_ = lister_.List(directory_);
    } catch (...) {
      failure_ = std::current_exception();
    }
  }
  std::optional<DirectoryContents> Take(DirectoryNode& /*directory*/, int /*tries*/) override {
    if (failure_) std::rethrow_exception(failure_);
    return std::move(contents_);
  }

 private:
  const DirectoryLister& lister_;
  DirectoryNode& directory_;
  DirectoryContents contents_;
  std::exception_ptr failure_;
};

}  // namespace

std::shared_ptr<ListingInFlight> DirectoryLister::Prepare(DirectoryNode& directory) const {
  return std::make_shared<ListingThrough>(*this, directory);
}

}  // namespace trovik::platform
