#include "core/util/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

#include <tbb/global_control.h>

#include "core/util/thread_room.hpp"
#include "core/util/usable_cpus.hpp"

namespace marrowfin {
namespace {

std::mutex settings_mutex;
PoolSettings pending_settings;
PoolSettings (*settings_source)() = nullptr;
std::atomic<bool> pool_started{false};

// How long the pool's creation waits for its workers to start. Far above
// what starting them takes, even on a loaded machine; it only bounds the
// wait for a worker that never comes.
constexpr std::chrono::seconds kWorkerStartLimit{1};

// One thread per CPU the process may keep busy, unless fewer are asked for:
// more would only take turns on those CPUs, and oneTBB, which counts the
// CPUs of the process's affinity, would refuse them with a warning of its own
// on stderr.
int pool_size(const PoolSettings& settings) {
  const size_t cpus = usable_cpus();
  const size_t size = settings.threads > 0 ? std::min(settings.threads, cpus) : cpus;
  return static_cast<int>(std::min<size_t>(size, INT_MAX));
}

// The workers oneTBB gives an arena of `size` threads: one per thread beside
// the one that calls in, and no more than the process's parallelism allows
// beside it (the CPUs the process may run on, or a lower limit set by
// another part of the process).
int workers_for(int size) {
  const size_t allowed = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  return static_cast<int>(std::min(static_cast<size_t>(size), allowed)) - 1;
}

// Makes the arena start all `workers` of its workers, and returns once each
// has started or after kWorkerStartLimit. oneTBB starts workers lazily, the
// later ones from inside the threads of the earlier ones, so they would
// otherwise still be being created after the first parallel call returned;
// a thread creation that fails then (as when another thread execs the
// process meanwhile) throws where nothing catches it and aborts the process.
// oneTBB never starts more workers than the arena can have, and a worker
// stays (asleep when idle) as long as the pool, so once every worker has
// started, later calls only wake them.
//
// Each task holds the worker that took it until all workers hold one; one
// task more than the workers stays queued, so the arena keeps asking for
// workers until the last has come. The caller does not wait for the tasks
// to end: a worker let go only has to wake up, which starts no thread.
void start_every_worker(tbb::task_arena& arena, int workers) {
  if (workers <= 0) return;
  struct Arrivals {
    std::mutex mutex;
    std::condition_variable all_came;
    int came = 0;
    std::chrono::steady_clock::time_point deadline;
  };
  auto arrivals = std::make_shared<Arrivals>();
  arrivals->deadline = std::chrono::steady_clock::now() + kWorkerStartLimit;
  auto all_came = [arrivals, workers] { return arrivals->came >= workers; };
  for (int i = 0; i <= workers; ++i) {
    arena.enqueue([arrivals, workers, all_came] {
      std::unique_lock lock(arrivals->mutex);
      if (++arrivals->came == workers) arrivals->all_came.notify_all();
      arrivals->all_came.wait_until(lock, arrivals->deadline, all_came);
    });
  }
  std::unique_lock lock(arrivals->mutex);
  arrivals->all_came.wait_until(lock, arrivals->deadline, all_came);
}

}  // namespace

// In a forked child the settings lock may have been copied held by a parent
// thread that was creating the pool; the child makes no pool and skips it.
void set_worker_pool_settings(const PoolSettings& settings) {
  if (in_forked_child()) return;
  std::lock_guard lock(settings_mutex);
  pending_settings = settings;
}

void set_worker_pool_settings_source(PoolSettings (*source)()) {
  if (in_forked_child()) return;
  std::lock_guard lock(settings_mutex);
  settings_source = source;
}

bool worker_pool_started() { return pool_started.load(std::memory_order_acquire); }

tbb::task_arena& worker_pool() {
  static tbb::task_arena* arena = [] {
    tbb::task_arena* a = nullptr;
    int workers = 0;
    std::lock_guard starting(thread_start_mutex());
    {
      std::lock_guard lock(settings_mutex);
      const int size = pool_size(settings_source ? settings_source() : pending_settings);
      // oneTBB ends the process when a worker it starts cannot be created:
      // the pool has only the workers that were just shown to start, down to
      // none (the calling thread then does every item).
      const size_t stack = tbb::global_control::active_value(tbb::global_control::thread_stack_size);
      workers = static_cast<int>(startable_threads(static_cast<size_t>(workers_for(size)), stack));
      a = new tbb::task_arena(workers + 1);
      a->initialize();
      pool_started.store(true, std::memory_order_release);
    }
    // The pool works without its workers started beforehand (they then
    // start lazily, as oneTBB does by itself): a failure here is no failure
    // of the pool.
    try {
      start_every_worker(*a, workers);
    } catch (const std::exception&) {
    }
    return a;
  }();
  return *arena;
}

size_t worker_pool_size() {
  if (in_forked_child()) return 1;
  return static_cast<size_t>(worker_pool().max_concurrency());
}

}  // namespace marrowfin
