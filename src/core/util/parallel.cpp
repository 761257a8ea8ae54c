#include "core/util/parallel.hpp"

#include <memory>
#include <thread>

#include "core/pod5/settings.hpp"

namespace marrowfin {
namespace {

int configured_pool_size() {
  auto requested = parse_u64_setting(env_value("MARROWFIN_NUM_THREADS"));
  if (requested && *requested > 0 && *requested <= 4096) return static_cast<int>(*requested);
  unsigned hw = std::thread::hardware_concurrency();
  return hw ? static_cast<int>(hw) : 1;
}

}  // namespace

tbb::task_arena& worker_pool() {
  static tbb::task_arena* arena = [] {
    // Settings read once per process are parsed here, on the caller's thread,
    // before any pool worker could be the first to ask for them.
    (void)footer_serial_from_env();
    auto* a = new tbb::task_arena(configured_pool_size());
    a->initialize();
    return a;
  }();
  return *arena;
}

size_t worker_pool_size() { return static_cast<size_t>(worker_pool().max_concurrency()); }

}  // namespace marrowfin
