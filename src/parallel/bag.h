// A concurrent unordered collection: one list for every thread that adds, so adders never wait
// on one another.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace trovik::parallel {

template <class T>
class ConcurrentBag {
 public:
  ConcurrentBag() : id_(NextId()) {}
  ConcurrentBag(const ConcurrentBag&) = delete;
  ConcurrentBag& operator=(const ConcurrentBag&) = delete;

  // Adds to the calling thread's own list. Safe from any number of threads at once.
  void Add(T item) {
    List* list = OwnList(true);
    std::lock_guard guard(list->lock);
    list->items.push_back(std::move(item));
  }

  // Takes one item: from the calling thread's own list, newest first; once that is empty, from
  // the other threads' lists, one list after another in the order they were made, each oldest
  // first. False when every list is empty.
  bool TryTake(T& out) {
    List* own = OwnList(false);
    if (own != nullptr && TakeFrom(*own, out, true)) return true;
    std::lock_guard guard(registryLock_);
    for (auto& list : lists_) {
      if (list.get() != own && TakeFrom(*list, out, false)) return true;
    }
    return false;
  }

 private:
  struct List {
    std::thread::id owner;
    std::mutex lock;
    std::deque<T> items;
  };

  static std::uint64_t NextId() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
  }

  static bool TakeFrom(List& list, T& out, bool newest) {
    std::lock_guard guard(list.lock);
    if (list.items.empty()) return false;
    if (newest) {
      out = std::move(list.items.back());
      list.items.pop_back();
    } else {
      out = std::move(list.items.front());
      list.items.pop_front();
    }
    return true;
  }

  // The calling thread's list of this bag. The last one used is cached per thread in plain
  // values (a thread_local with a destructor is torn down after its storage on some runtimes,
  // mingw's emulated TLS among them); ids, not addresses, tell bags apart, since a new bag can
  // reuse a destroyed one's address. The first add of a thread makes its list.
  List* OwnList(bool create) {
    thread_local std::uint64_t cachedBag = 0;
    thread_local List* cachedList = nullptr;
    if (cachedBag == id_) return cachedList;
    std::thread::id self = std::this_thread::get_id();
    std::lock_guard guard(registryLock_);
    List* found = nullptr;
    for (auto& list : lists_) {
      if (list->owner == self) found = list.get();
    }
    if (found == nullptr) {
      if (!create) return nullptr;
      lists_.push_back(std::make_unique<List>());
      found = lists_.back().get();
      found->owner = self;
    }
    cachedBag = id_;
    cachedList = found;
    return found;
  }

  const std::uint64_t id_;
  std::mutex registryLock_;
  std::vector<std::unique_ptr<List>> lists_;
};

}  // namespace trovik::parallel
