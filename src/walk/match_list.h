// The matching files of a walk, as the walk's threads meet them. Each thread appends to a list of
// its own, without a lock: a match is its directory's node and its name, stored back to back in
// blocks that grow to 64 KiB, so it costs its name and 12 bytes (rounded up to 8), not an
// allocation of its own. The lists are read once the walk has returned.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/directory.h"
#include "platform/native.h"

namespace trovik {

// One match as the list hands it back: views into the list, valid while the list lives.
class FileEntry {
 public:
  FileEntry(const platform::DirectoryNode& directory, NativeView name)
      : directory_(&directory), name_(name) {}

  NativeView Name() const { return name_; }
  // Appends the full path to out: the directory's, a separator, the name.
  void AppendFullPath(NativeString& out) const {
    platform::AppendFullPath(*directory_, out);
    out.append(SeparatorAfter(directory_->Name())).append(name_);
  }
  NativeString FullPath() const {
    NativeString path;
    AppendFullPath(path);
    return path;
  }

 private:
  const platform::DirectoryNode* directory_;
  NativeView name_;
};

class MatchList {
 public:
  MatchList() : id_(NextId()) {}
  MatchList(const MatchList&) = delete;
  MatchList& operator=(const MatchList&) = delete;

  // Keeps one match, on the calling thread's own list. Safe from any number of threads at once;
  // the thread's first match makes its list, under the one lock.
  void Add(const platform::DirectoryNode& directory, NativeView name) {
    OwnList().Add(&directory, name);
  }

  // Calls visit(FileEntry) for every match kept, each thread's in the order it kept them. Only
  // once no thread adds any more.
  template <class Visit>
  void ForEach(Visit&& visit) const {
    for (const auto& list : lists_) list->ForEach(visit);
  }

  std::size_t Size() const {
    std::size_t size = 0;
    for (const auto& list : lists_) size += list->count;
    return size;
  }

 private:
  // An entry: the node, the name's length in code units, the name; padded to the node's
  // alignment so the next entry's node is aligned.
  static constexpr std::size_t kHeader = sizeof(const platform::DirectoryNode*) + 4;
  static constexpr std::size_t kAlign = alignof(const platform::DirectoryNode*);
  static constexpr std::size_t kFirstBlockBytes = 1024;
  static constexpr std::size_t kBlockBytes = 64 * 1024;

  static std::size_t EntryBytes(std::size_t length) {
    std::size_t bytes = kHeader + length * sizeof(NativeChar);
    return (bytes + kAlign - 1) / kAlign * kAlign;
  }

  struct Block {
    std::unique_ptr<unsigned char[]> bytes;
    std::size_t used = 0;
    std::size_t size = 0;
  };

  struct ThreadList {
    std::vector<Block> blocks;
    std::size_t room = 0;  // bytes left in the last block
    std::size_t count = 0;

    void Add(const platform::DirectoryNode* directory, NativeView name) {
      std::size_t bytes = EntryBytes(name.size());
      if (bytes > room) {
        // The first block is small, as most threads keep a few matches or none; each next one
        // twice the last, up to kBlockBytes. A name longer than a block (none the systems
        // allow) gets a block of its own size.
        std::size_t size =
            blocks.empty() ? kFirstBlockBytes : std::min(kBlockBytes, 2 * blocks.back().size);
        size = std::max(size, bytes);
        blocks.push_back({std::make_unique_for_overwrite<unsigned char[]>(size), 0, size});
        room = size;
      }
      Block& block = blocks.back();
      unsigned char* at = block.bytes.get() + block.used;
      auto length = static_cast<std::uint32_t>(name.size());
      std::memcpy(at, &directory, sizeof(directory));
      std::memcpy(at + sizeof(directory), &length, sizeof(length));
      std::memcpy(at + kHeader, name.data(), name.size() * sizeof(NativeChar));
      block.used += bytes;
      room -= bytes;
      ++count;
    }

    template <class Visit>
    void ForEach(Visit& visit) const {
      for (const Block& block : blocks) {
        for (std::size_t offset = 0; offset < block.used;) {
          const unsigned char* at = block.bytes.get() + offset;
          const platform::DirectoryNode* directory;
          std::uint32_t length;
          std::memcpy(&directory, at, sizeof(directory));
          std::memcpy(&length, at + sizeof(directory), sizeof(length));
          visit(FileEntry(*directory,
                          NativeView(reinterpret_cast<const NativeChar*>(at + kHeader), length)));
          offset += EntryBytes(length);
        }
      }
    }
  };

  static std::uint64_t NextId() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
  }

  // The calling thread's list, cached per thread in plain values (a thread_local with a
  // destructor is torn down after its storage on some runtimes, mingw's emulated TLS among them);
  // ids, not addresses, tell lists apart, since a new one can reuse a destroyed one's address.
  ThreadList& OwnList() {
    thread_local std::uint64_t cachedId = 0;
    thread_local ThreadList* cachedList = nullptr;
    if (cachedId == id_) return *cachedList;
    std::lock_guard guard(registryLock_);
    lists_.push_back(std::make_unique<ThreadList>());
    cachedId = id_;
    cachedList = lists_.back().get();
    return *cachedList;
  }

  const std::uint64_t id_;
  std::mutex registryLock_;
  std::vector<std::unique_ptr<ThreadList>> lists_;
};

}  // namespace trovik
