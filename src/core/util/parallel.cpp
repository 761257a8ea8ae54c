#include "core/util/parallel.hpp"

#include <atomic>
#include <mutex>
#include <thread>

namespace marrowfin {
namespace {

std::mutex settings_mutex;
PoolSettings pending_settings;
PoolSettings (*settings_source)() = nullptr;
std::atomic<bool> pool_started{false};

int pool_size(const PoolSettings& settings) {
  if (settings.threads > 0) return static_cast<int>(settings.threads);
  unsigned hw = std::thread::hardware_concurrency();
  return hw ? static_cast<int>(hw) : 1;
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
    std::lock_guard lock(settings_mutex);
    auto* a = new tbb::task_arena(pool_size(settings_source ? settings_source() : pending_settings));
    a->initialize();
    pool_started.store(true, std::memory_order_release);
    return a;
  }();
  return *arena;
}

size_t worker_pool_size() {
  if (in_forked_child()) return 1;
  return static_cast<size_t>(worker_pool().max_concurrency());
}

}  // namespace marrowfin
