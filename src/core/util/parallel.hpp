// The process-wide worker pool and the parallel-map helpers every fan-out uses.
//
// In a forked child (core/util/forked.hpp) the pool is never touched: the
// pool copied from the parent may hold calls taken by workers that do not
// exist there, and waiting on it would never end. Every helper then runs its
// items one after another on the calling thread, with the same results in
// the same order and the same error reported.
#pragma once

#include <atomic>
#include <expected>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include "core/util/call_context.hpp"
#include "core/util/forked.hpp"
#include "core/util/result.hpp"
#include "core/util/worker_pool.hpp"

namespace marrowfin {

// How the pool is built. The pool reads no environment of its own: the
// entry points pass what they read from it.
struct PoolSettings {
  // 0: one thread per CPU the process may keep busy (usable_cpus()); a
  // larger number is capped there.
  size_t threads = 0;
};

// The settings the pool is created with at its first use; no effect once it
// exists, nor in a forked child, which makes no pool.
void set_worker_pool_settings(const PoolSettings& settings);
// Where the pool takes its settings from when it is created, on the thread
// that first uses it (the environment, for the Python module); it takes
// precedence over settings set beforehand.
void set_worker_pool_settings_source(PoolSettings (*source)());
bool worker_pool_started();

// The threads that take part in a fan-out: the pool's workers and the
// calling thread, or 1 in a forked child. The pool is created on first use
// with the settings last set (core/util/worker_pool.hpp); that first use
// returns once every worker thread the pool will have has started, so no
// later call starts a thread.
size_t worker_pool_size();

namespace detail {

// A parallel call of `n` items whose participants each run
// `part(call, begin, end)` on their own thread from the first chunk they
// claimed (pool::Call::take_chunks).
template <class Part>
pool::Call call_of(size_t n, Part& part) {
  return pool::Call(
      n, [](pool::Call& c, void* p, size_t begin, size_t end) { (*static_cast<Part*>(p))(c, begin, end); }, &part);
}

template <class Part>
void run_parallel_call(size_t n, Part& part) {
  pool::Call call = call_of(n, part);
  pool::run(call);
}

}  // namespace detail

// Runs `body(i)` for every i in [0, n) on the pool; blocks until all are done.
// The calling thread takes part. The first exception a body throws stops
// the handing out of items and is thrown here once the items running end.
// Every item has the caller's call context (call_context.hpp).
template <class F>
void parallel_for_index(size_t n, F&& body) {
  if (n == 0) return;
  if (n == 1 || in_forked_child()) {
    for (size_t i = 0; i < n; ++i) body(i);
    return;
  }
  const CallContext* context = bound_call_context();
  auto part = [&body, context](pool::Call& call, size_t begin, size_t end) {
    CallContextBinding bound(context);
    call.take_chunks(begin, end, [&body](size_t b, size_t e) {
      for (size_t i = b; i != e; ++i) body(i);
    });
  };
  detail::run_parallel_call(n, part);
}

// parallel_for_index with a `Scratch` per thread taking part, made (default
// constructed) on that thread's first item and handed to each of its items
// as `body(i, scratch)` for the length of the call. A worker's scratch is
// destroyed when the worker leaves the call, which may be just after the
// call returned: a scratch owns what it holds.
template <class Scratch, class F>
void parallel_for_index_with_scratch(size_t n, F&& body) {
  if (n == 0) return;
  if (n == 1 || in_forked_child()) {
    Scratch scratch;
    for (size_t i = 0; i < n; ++i) body(i, scratch);
    return;
  }
  const CallContext* context = bound_call_context();
  auto part = [&body, context](pool::Call& call, size_t begin, size_t end) {
    CallContextBinding bound(context);
    std::optional<Scratch> scratch;
    call.take_chunks(begin, end, [&](size_t b, size_t e) {
      if (!scratch) scratch.emplace();
      for (size_t i = b; i != e; ++i) body(i, *scratch);
    });
  };
  detail::run_parallel_call(n, part);
}

// Runs `task` on the pool while the calling thread runs `alongside`, and
// returns once both are done; the calling thread runs `task` itself after
// `alongside` when no worker has taken it. An exception of either is passed
// on (that of `alongside` when both throw). `task` may fan out over the pool
// itself. In a forked child `task` runs first, then `alongside`, both on the
// calling thread.
template <class Task, class Alongside>
void run_beside(Task&& task, Alongside&& alongside) {
  if (in_forked_child()) {
    task();
    alongside();
    return;
  }
  const CallContext* context = bound_call_context();
  auto part = [&task, context](pool::Call& call, size_t begin, size_t end) {
    CallContextBinding bound(context);
    call.take_chunks(begin, end, [&task](size_t, size_t) { task(); });
  };
  pool::Call call = detail::call_of(1, part);
  pool::publish(call);
  try {
    alongside();
  } catch (...) {
    try {
      pool::finish(call);
    } catch (...) {
    }
    throw;
  }
  pool::finish(call);
}

// Keeps the first error recorded by any task (a blocking lock, so no error
// is ever lost) and a stop flag that tells the other tasks to give up.
template <class E>
class FirstErrorOf {
 public:
  void record(E e) {
    {
      std::lock_guard lock(mutex_);
      if (!error_) error_.emplace(std::move(e));
    }
    stop_.store(true, std::memory_order_relaxed);
  }
  bool stopped() const { return stop_.load(std::memory_order_relaxed); }
  std::optional<E> take() {
    std::lock_guard lock(mutex_);
    return std::move(error_);
  }

 private:
  std::mutex mutex_;
  std::optional<E> error_;
  std::atomic<bool> stop_{false};
};

using FirstError = FirstErrorOf<Pod5Error>;

// Every item runs to completion into the slot of its position; the caller
// then reports the first error in input order.
template <class T, class F, class E = Pod5Error>
std::vector<std::expected<T, E>> parallel_map_all(size_t n, F&& fn) {
  std::vector<std::optional<std::expected<T, E>>> slots(n);
  parallel_for_index(n, [&](size_t i) { slots[i].emplace(fn(i)); });
  std::vector<std::expected<T, E>> out;
  out.reserve(n);
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

// Runs `fn(i)` (a std::expected<void, E>) for every i in [0, n) on the pool,
// each item to completion, writing its results wherever it likes (its own
// slot of an output sized beforehand); then reports the error of the lowest
// failing index. No result is copied or wrapped per item.
template <class E, class F>
std::expected<void, E> parallel_for_each_in_order(size_t n, F&& fn) {
  std::mutex mutex;
  size_t first_index = n;
  std::optional<E> first_error;
  parallel_for_index(n, [&](size_t i) {
    std::expected<void, E> r = fn(i);
    if (r) return;
    std::lock_guard lock(mutex);
    if (i < first_index) {
      first_index = i;
      first_error.emplace(std::move(r.error()));
    }
  });
  if (first_error) return std::unexpected(std::move(*first_error));
  return {};
}

// The first error in input order, or every value in input order.
template <class T, class E>
std::expected<std::vector<T>, E> collect_in_order(std::vector<std::expected<T, E>>&& results) {
  std::vector<T> out;
  out.reserve(results.size());
  for (auto& r : results) {
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

// Items stop after the first failure: a task that fails records its error and
// raises the stop flag; tasks check the flag before each item. Results stay
// in input order.
template <class T, class F, class E = Pod5Error>
std::expected<std::vector<T>, E> parallel_map_stop_on_error(size_t n, F&& fn) {
  std::vector<std::optional<T>> slots(n);
  FirstErrorOf<E> first;
  parallel_for_index(n, [&](size_t i) {
    if (first.stopped()) return;
    std::expected<T, E> r = fn(i);
    if (!r) {
      first.record(std::move(r.error()));
      return;
    }
    slots[i].emplace(std::move(*r));
  });
  if (auto e = first.take()) return std::unexpected(std::move(*e));
  std::vector<T> out;
  out.reserve(n);
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

}  // namespace marrowfin
