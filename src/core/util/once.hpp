// Compute-once cells for lazy caches.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

namespace marrowfin {

// Filled inside the cell: concurrent first users wait for the one fill and
// then all see its value. A fill may fan out over the worker pool: a thread
// waiting there for its items runs no unrelated item that could wait on
// this cell (core/util/worker_pool.hpp). A fill that a parent thread had
// begun when the process forked is begun again in the child: call_once
// rests on pthread_once, which restarts it there.
template <class T>
class ComputeOnce {
 public:
  // The cell's value, computed by `init` on the first call.
  template <class F>
  const T& get(F&& init) {
    std::call_once(flag_, [&] { value_.emplace(init()); });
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
  const T& set_if_empty(T value) { return replace(nullptr, std::move(value)); }

  // Stores `value` in place of `stale`, the value got() returned, unless
  // another value has taken its place meanwhile; returns the stored one.
  // `stale` stays allocated for the rest of the process, since another
  // thread may still be reading it. For values that belong to the process
  // they were made in and are made again after a fork.
  const T& replace(const T* stale, T value) {
    auto fresh = std::make_unique<T>(std::move(value));
    T* expected = const_cast<T*>(stale);
    if (ptr_.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) {
      return *fresh.release();
    }
    return *expected;
  }

 private:
  std::atomic<T*> ptr_{nullptr};
};

}  // namespace marrowfin
