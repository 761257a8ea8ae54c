// SipHash-1-3 (one compression round per block, three finalisation rounds).
#pragma once

#include <cstddef>
#include <cstdint>

namespace marrowfin {

uint64_t siphash13(uint64_t k0, uint64_t k1, const uint8_t* data, size_t length);

}  // namespace marrowfin
