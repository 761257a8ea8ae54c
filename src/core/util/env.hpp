// Reading and parsing environment variables.
//
// Variables are read on the calling thread (the one that entered the
// library), never from pool workers, since Python code may change the
// environment at any time.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace marrowfin {

// Raw lookup; nullopt when the variable is unset.
std::optional<std::string_view> env_value(const char* name);

// Pure parsers, given the variable's raw value (nullopt = unset).
// True for "1", "on", "yes", "true" after trimming, in any case.
bool parse_bool_setting(std::optional<std::string_view> value);
// A decimal of ASCII digits 0-9 alone (no sign, no spaces); nullopt when
// unset, empty, holding any other character or above 2^64 - 1.
std::optional<uint64_t> parse_u64_setting(std::optional<std::string_view> value);

}  // namespace marrowfin
