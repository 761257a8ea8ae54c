// The library's environment settings.
//
// Environment variables are read on the calling thread (the one that entered
// the library), never from pool workers, since Python code may change the
// environment at any time.
#pragma once

#include <cstdint>
#include <optional>

#include "core/util/env.hpp"
#include "core/util/parallel.hpp"

namespace marrowfin {

inline constexpr uint64_t kDefaultAutoindexMax = 5'000'000;

// MARROWFIN_POD5_FOOTER_SERIAL, parsed once per process.
bool footer_serial_from_env();
// MARROWFIN_AUTOINDEX_MAX, read at every call; nullopt when unset or unusable.
std::optional<uint64_t> autoindex_max_from_env();
// The limit to apply: the setting, or 5,000,000.
inline uint64_t autoindex_limit() { return autoindex_max_from_env().value_or(kDefaultAutoindexMax); }
// POD5_DISABLE_MMAP_OPEN: set to any value, including the empty text.
bool mmap_open_prefetch_disabled();
// MARROWFIN_NUM_THREADS: the worker count (1 to 4096); otherwise one worker
// per logical CPU.
PoolSettings pool_settings_from_env();

// Reads, on the calling thread, the settings that pool workers must find
// already parsed: the footer-serial setting, and the pool's own settings
// while the pool does not exist yet. Every entry into the library that may
// fan out calls it first; repeated calls are cheap.
void load_process_settings();

}  // namespace marrowfin
