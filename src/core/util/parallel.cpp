#include "core/util/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "core/util/usable_cpus.hpp"

namespace marrowfin {
namespace {

std::mutex settings_mutex;
PoolSettings pending_settings;
PoolSettings (*settings_source)() = nullptr;
std::atomic<bool> pool_started{false};

// One thread per CPU the process may keep busy, unless fewer are asked for:
// more would only take turns on those CPUs.
size_t pool_size(const PoolSettings& settings) {
  const size_t cpus = usable_cpus();
  return settings.threads > 0 ? std::min(settings.threads, cpus) : cpus;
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

size_t pool::wanted_threads() {
  std::lock_guard lock(settings_mutex);
  const size_t size = pool_size(settings_source ? settings_source() : pending_settings);
  pool_started.store(true, std::memory_order_release);
  return size;
}

size_t worker_pool_size() {
  if (in_forked_child()) return 1;
  return pool::threads();
}

}  // namespace marrowfin
