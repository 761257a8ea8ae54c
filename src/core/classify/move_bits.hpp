// Eight move elements at a time: which of them are exactly 1.
#pragma once

#include <cstdint>
#include <cstring>

namespace marrowfin {

// Bit i of the result is set when p[i] == 1 (p[0..7]).
inline uint8_t move_mask8(const uint8_t* p) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  constexpr uint64_t kOnes = 0x0101010101010101ull, kLow7 = 0x7F7F7F7F7F7F7F7Full;
  x ^= kOnes;  // bytes equal to 1 become 0
  // High bit of each byte set exactly where the byte is zero (no carries between bytes).
  uint64_t zero = ~(((x & kLow7) + kLow7) | x | kLow7);
  // Gather the eight high bits into one byte, element i to bit i.
  return static_cast<uint8_t>(((zero >> 7) * 0x0102040810204080ull) >> 56);
}

inline uint8_t move_mask_tail(const uint8_t* p, size_t n) {
  uint8_t bits = 0;
  for (size_t i = 0; i < n; ++i) bits |= static_cast<uint8_t>(p[i] == 1) << i;
  return bits;
}

}  // namespace marrowfin
