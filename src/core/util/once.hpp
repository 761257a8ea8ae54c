// Compute-once cells for lazy caches.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include <tbb/task_arena.h>

namespace marrowfin {

// Filled inside the cell: concurrent first users wait for the one fill and
// then all see its value. The fill runs isolated so that a pool worker that
// fills the cell never picks up an unrelated task that waits on this cell.
template <class T>
class ComputeOnce {
 public:
  // The cell's value, computed by `init` on the first call.
  template <class F>
  const T& get(F&& init) {
    std::call_once(flag_, [&] { tbb::this_task_arena::isolate([&] { value_.emplace(init()); }); });
    return *value_;
  }

 private:
  std::once_flag flag_;
  std::optional<T> value_;
};

// Computed outside the cell: racing first users may each compute a value;
// the first one stored stays and is what every caller gets.
template <class T>
class StoreOnce {
 public:
  StoreOnce() = default;
  StoreOnce(const StoreOnce&) = delete;
  StoreOnce& operator=(const StoreOnce&) = delete;
  ~StoreOnce() { delete ptr_.load(std::memory_order_acquire); }

  const T* get() const { return ptr_.load(std::memory_order_acquire); }
  bool is_filled() const { return get() != nullptr; }

  // Stores `value` unless a value is already there; returns the stored one.
  const T& set_if_empty(T value) {
    auto fresh = std::make_unique<T>(std::move(value));
    T* expected = nullptr;
    if (ptr_.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) {
      return *fresh.release();
    }
    return *expected;
  }

 private:
  std::atomic<T*> ptr_{nullptr};
};

}  // namespace marrowfin
