/*
 * Turns environment variables into typed settings; load_process_settings loads ahead those that
 * pool workers need.
 */
#include "core/pod5/settings.hpp"

namespace marrowfin {

bool footer_serial_from_env() {
  static const bool value = parse_bool_setting(env_value("MARROWFIN_POD5_FOOTER_SERIAL"));
  return value;
}

std::optional<uint64_t> autoindex_max_from_env() {
  return parse_u64_setting(env_value("MARROWFIN_AUTOINDEX_MAX"));
}

bool mmap_open_prefetch_disabled() { return env_value("POD5_DISABLE_MMAP_OPEN").has_value(); }

PoolSettings pool_settings_from_env() {
  auto requested = parse_u64_setting(env_value("MARROWFIN_NUM_THREADS"));
  // 0 or a count above 4096 is ignored, not clamped: 5000 gives the default settings.
  if (requested && *requested > 0 && *requested <= 4096) return PoolSettings{static_cast<size_t>(*requested)};
  return PoolSettings{};
}

void load_process_settings() {
  (void)footer_serial_from_env();
  // Settings are left alone once the pool has started.
  if (!worker_pool_started()) set_worker_pool_settings(pool_settings_from_env());
}

}  // namespace marrowfin
