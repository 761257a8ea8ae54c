// The library's environment settings.
//
// Environment variables are read on the calling thread (the one that entered
// the library), never from pool workers, since Python code may change the
// environment at any time.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace marrowfin {

inline constexpr uint64_t kDefaultAutoindexMax = 5'000'000;

// Pure parsers, given the variable's raw value (nullopt = unset).
bool parse_bool_setting(std::optional<std::string_view> value);
std::optional<uint64_t> parse_u64_setting(std::optional<std::string_view> value);

// MARROWFIN_POD5_FOOTER_SERIAL, parsed once per process.
bool footer_serial_from_env();
// MARROWFIN_AUTOINDEX_MAX, read at every call; nullopt when unset or unusable.
std::optional<uint64_t> autoindex_max_from_env();
// The limit to apply: the setting, or 5,000,000.
inline uint64_t autoindex_limit() { return autoindex_max_from_env().value_or(kDefaultAutoindexMax); }
// POD5_DISABLE_MMAP_OPEN: set to any value, including the empty text.
bool mmap_open_prefetch_disabled();

// Raw lookup under the platform's environment lock.
std::optional<std::string_view> env_value(const char* name);

}  // namespace marrowfin
