// Random bytes from the system's entropy source.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/util/result.hpp"

namespace marrowfin {

// Fills `out` with `n` bytes from getrandom(2), retrying interrupted and
// short reads. Fails only when the kernel refuses (an I/O error).
Status random_bytes(uint8_t* out, size_t n);

// 16 random bytes with the version-4 and variant bits of a UUID set.
Result<std::array<uint8_t, 16>> random_uuid_v4();

}  // namespace marrowfin
