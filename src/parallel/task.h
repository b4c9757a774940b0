// Queued work: a task, and the counted reference that keeps it alive while any queue or thread
// holds it. A queue holds one reference for each time a task sits in it, so a task still queued
// after its owner moved on stays valid; whoever dequeues it runs it (or finds it spent).
#pragma once

#include <atomic>
#include <concepts>
#include <utility>

namespace trovik::parallel::detail {

template <class T>
class Ref;

// A unit of work for the pool's queues. Thread-safe as far as its kind makes Run so; its
// references may be made and dropped from any thread.
class Task {
 public:
  virtual ~Task() = default;
  // Runs the work if it is still to be done; called once for every time the task was queued.
  virtual void Run() = 0;

 private:
  template <class T>
  friend class Ref;
  void Retain() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  std::atomic<int> refs_{1};  // the first belongs to the Ref that MakeTask returns
};

// A counted reference to a task (T: Task or a kind of it); the last one to go deletes the task.
// Move-only, so that every further reference is made where it shows, by Share.
template <class T>
class Ref {
 public:
  Ref() = default;
  Ref(Ref&& other) noexcept : task_(std::exchange(other.task_, nullptr)) {}
  template <std::derived_from<T> U>
  Ref(Ref<U>&& other) noexcept : task_(std::exchange(other.task_, nullptr)) {}  // NOLINT
  Ref& operator=(Ref&& other) noexcept {
    Ref(std::move(other)).Swap(*this);
    return *this;
  }
  ~Ref() {
    if (task_ != nullptr) task_->Release();
  }

  // Another reference to a task that the caller holds one to (by a Ref, or by running it).
  static Ref Share(T* task) {
    task->Retain();
    return Ref(task);
  }
  Ref Share() const { return Share(task_); }

  T* Get() const { return task_; }
  T* operator->() const { return task_; }
  explicit operator bool() const { return task_ != nullptr; }

 private:
  template <class U>
  friend class Ref;
  template <class U, class... Arguments>
  friend Ref<U> MakeTask(Arguments&&... arguments);

  explicit Ref(T* adopted) : task_(adopted) {}
  void Swap(Ref& other) noexcept { std::swap(task_, other.task_); }

  T* task_ = nullptr;
};

using TaskRef = Ref<Task>;

// A new task of kind T, with its first reference.
template <class T, class... Arguments>
Ref<T> MakeTask(Arguments&&... arguments) {
  return Ref<T>(new T(std::forward<Arguments>(arguments)...));
}

// Runs a task taken off a queue, then drops the queue's reference to it.
inline void RunTaken(TaskRef task) { task->Run(); }

}  // namespace trovik::parallel::detail
