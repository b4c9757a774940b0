/*
 * Tasks enter at the back under the queue's lock and leave from either end under it; each removal
 * lowers both the queue's own count and the shared queuedTasks.
 */
#include "parallel/task_queue.h"

#include <new>
#include <utility>

namespace trovik::parallel::detail {

void Parker::Park() {
  std::unique_lock guard(lock_);
  wake_.wait(guard, [this] { return token_; });
  token_ = false;
}

void Parker::Unpark() {
  {
    std::lock_guard guard(lock_);
    // A flag, not a count: two wakes before a Park let only one Park return at once.
    token_ = true;
  }
  wake_.notify_one();
}

bool TaskQueue::Push(TaskRef task) {
  try {
    std::lock_guard guard(lock_);
    tasks_.push_back(std::move(task));
    queued_.fetch_add(1, std::memory_order_relaxed);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Added after unlocking, so a thief that takes the task first can bring the total from 0 to -1
  // for a moment.
  queuedTasks.fetch_add(1, std::memory_order_seq_cst);
  return true;
}

TaskRef TaskQueue::PopNewest() {
  if (queued_.load(std::memory_order_relaxed) == 0) return {};
  std::lock_guard guard(lock_);
  if (tasks_.empty()) return {};
  TaskRef task = std::move(tasks_.back());
  tasks_.pop_back();
  Taken();
  return task;
}

TaskRef TaskQueue::StealOldest() {
  if (queued_.load(std::memory_order_relaxed) == 0) return {};
  std::lock_guard guard(lock_);
  if (tasks_.empty()) return {};
  TaskRef task = std::move(tasks_.front());
  tasks_.pop_front();
  Taken();
  return task;
}

TaskRef TaskQueue::TakeBack(const Task* task) {
  std::lock_guard guard(lock_);
  // A task buried under a newer push is not found, though still queued.
  if (tasks_.empty() || tasks_.back().Get() != task) return {};
  TaskRef taken = std::move(tasks_.back());
  tasks_.pop_back();
  Taken();
  return taken;
}

void TaskQueue::Taken() {
  queued_.fetch_sub(1, std::memory_order_relaxed);
  queuedTasks.fetch_sub(1, std::memory_order_seq_cst);
}

}  // namespace trovik::parallel::detail
