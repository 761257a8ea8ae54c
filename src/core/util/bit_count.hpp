// Counting set bits without the POPCNT instruction, which the baseline
// processor (SSSE3) does not guarantee: without it std::popcount becomes a
// call into libgcc on every use, which showed up in the BAM scan's profile.
#pragma once

#include <cstdint>

namespace marrowfin {

// A SWAR sum that the compiler keeps inline.
inline unsigned bit_count(uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ull);
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return static_cast<unsigned>((x * 0x0101010101010101ull) >> 56);
}

}  // namespace marrowfin
