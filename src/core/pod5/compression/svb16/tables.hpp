// Byte-shuffle tables of the SVB16 vector kernels, derived from the format
// at compile time: for each key byte, where each of its 8 values lies.
//
// Pure data on purpose: the kernels include this with their own instruction
// set flags, and an inline function shared between such files could be
// linked in its AVX2 form for every caller.
#pragma once

#include <cstdint>

namespace marrowfin::svb16::detail {

struct ShuffleTables {
  // decode[k]: gathers the 8 values of key byte k from the data bytes into
  // 8 little-endian 16-bit lanes (0x80 zeroes a high byte).
  alignas(16) uint8_t decode[256][16];
  // encode[k]: the inverse, from 8 lanes to the packed data bytes.
  alignas(16) uint8_t encode[256][16];
  // length[k]: data bytes of the 8 values, 8 + popcount(k).
  uint8_t length[256];
};

consteval ShuffleTables make_shuffle_tables() {
  ShuffleTables t{};
  for (int k = 0; k < 256; ++k) {
    uint8_t pos = 0;
    for (int j = 0; j < 16; ++j) t.encode[k][j] = 0x80;
    for (int j = 0; j < 8; ++j) {
      const bool wide = (k >> j) & 1;
      t.encode[k][pos] = static_cast<uint8_t>(2 * j);
      t.decode[k][2 * j] = pos++;
      if (wide) {
        t.encode[k][pos] = static_cast<uint8_t>(2 * j + 1);
        t.decode[k][2 * j + 1] = pos++;
      } else {
        t.decode[k][2 * j + 1] = 0x80;
      }
    }
    t.length[k] = pos;
  }
  return t;
}

inline constexpr ShuffleTables kShuffleTables = make_shuffle_tables();

}  // namespace marrowfin::svb16::detail
