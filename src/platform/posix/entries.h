// Reading an open directory's entries: getdents64 into a large buffer, the directory flag from
// d_type. Symbolic links are files: never followed, matched by their own name.
#pragma once

#include <dirent.h>

#include <cstddef>

#include "platform/directory.h"
#include "platform/native.h"

namespace trovik::platform {

class IoCall;       // platform/io_queue.h
class MountFilter;  // platform/posix/mount_filter.h

// The entries of a directory left where the read put them, in the calling thread's buffer
// (ReadEntries): valid until the thread reads another directory.
class EntriesInPlace {
 public:
  EntriesInPlace() = default;
  EntriesInPlace(const char* buffer, std::size_t size) : buffer_(buffer), size_(size) {}
  // Calls visit(name) for each entry of the kind.
  template <class Visit>
  void ForEach(EntryKind kind, Visit visit) const {
    const unsigned char type = kind == EntryKind::Subdirectories ? DT_DIR : DT_REG;
    for (std::size_t offset = 0; offset < size_;) {
      const auto& entry = *reinterpret_cast<const dirent64*>(buffer_ + offset);
      offset += entry.d_reclen;
      if (entry.d_type == type) visit(NativeView(entry.d_name));
    }
  }
  std::size_t Count(EntryKind kind) const {
    std::size_t count = 0;
    ForEach(kind, [&](NativeView) { ++count; });
    return count;
  }

 private:
  const char* buffer_ = nullptr;
  std::size_t size_ = 0;
};

// Reads every entry of the open directory fd once, leaving out . and .. and other mounts' points
// (filter). With inPlace given, the reads fill the calling thread's buffer one after another
// while it has room: a directory whose entries all fit stays there, sorted but not copied
// (*inPlace). Otherwise, and once the buffer is full, they are copied into files and the names of
// subdirectories. Returns 0, or the error of the read that failed (EOVERFLOW for more entries
// than a listing holds). With call given, each answered read is told to it, so the bound counts
// per request.
int ReadEntries(int fd, MountFilter& filter, DirectoryListing& files,
                DirectoryListing& subdirectories, EntriesInPlace* inPlace, IoCall* call);

}  // namespace trovik::platform
