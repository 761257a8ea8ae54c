// The SVB16 kernels behind svb16.hpp, one group of them per instruction set,
// each in its own file (svb16_portable.cpp, svb16_<set>.cpp) built with that
// set's flags. Only plain declarations here (see tables.hpp for why).
#pragma once

#include <cstdint>

namespace marrowfin::svb16::detail {

// Where a decode stands: next value index (a multiple of 8 between vector
// kernels), next data byte, and the last decoded sample.
struct DecodeCursor {
  uint64_t index = 0;
  uint64_t pos = 0;
  uint16_t prev = 0;
};

// The same for encoding: next sample index and next data byte.
struct EncodeCursor {
  uint64_t index = 0;
  uint64_t pos = 0;
  uint16_t prev = 0;
};

enum class DecodeEnd { Done, TruncatedOneByte, TruncatedTwoByte };

// One value at a time, from the cursor to `count`: the reference rule, and
// the only place where truncated data is detected.
DecodeEnd decode_rest_portable(const uint8_t* keys, const uint8_t* data, uint64_t data_len, uint64_t count,
                               int16_t* out, DecodeCursor& c);

// Whole groups of 8 (SSSE3) or 16 (AVX2) values while a full 16- or 32-byte
// window of data remains at the cursor; they never load past `data_len`.
void decode_groups_ssse3(const uint8_t* keys, const uint8_t* data, uint64_t data_len, uint64_t count,
                         int16_t* out, DecodeCursor& c);
void decode_groups_avx2(const uint8_t* keys, const uint8_t* data, uint64_t data_len, uint64_t count,
                        int16_t* out, DecodeCursor& c);

// Set bits in `n` bytes: the portable form 8 bytes per step, the SSSE3 and
// AVX2 forms 16 or 32 bytes per step through a table of nibble counts.
uint64_t count_ones_portable(const uint8_t* bytes, uint64_t n);
uint64_t count_ones_ssse3(const uint8_t* bytes, uint64_t n);
uint64_t count_ones_avx2(const uint8_t* bytes, uint64_t n);

// Encoders: the portable one value at a time up to `count`, the SSSE3 one in
// whole groups of 8. Both write whole key bytes. The SSSE3 one stores 16
// bytes per group, so `data` needs 16 spare bytes past the last value.
void encode_rest_portable(const int16_t* in, uint64_t count, uint8_t* keys, uint8_t* data, EncodeCursor& c);
void encode_groups_ssse3(const int16_t* in, uint64_t count, uint8_t* keys, uint8_t* data, EncodeCursor& c);

}  // namespace marrowfin::svb16::detail
