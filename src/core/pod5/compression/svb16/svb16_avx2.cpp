// SVB16 decoding with AVX2: 16 values (two key bytes) per step, one byte
// shuffle per 128-bit lane, prefix sums in registers.
#include <immintrin.h>

#include <algorithm>

#include "core/pod5/compression/svb16/kernels.hpp"
#include "core/pod5/compression/svb16/tables.hpp"

namespace marrowfin::svb16::detail {

void decode_groups_avx2(const uint8_t* keys, const uint8_t* data, uint64_t data_len, uint64_t count,
                        int16_t* out, DecodeCursor& c) {
  const ShuffleTables& t = kShuffleTables;
  const __m256i one = _mm256_set1_epi16(1);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i last_lane = _mm256_set1_epi16(0x0F0E);  // each half's bytes 14 and 15 across it
  __m128i prev = _mm_set1_epi16(static_cast<short>(c.prev));
  uint64_t i = c.index;
  uint64_t pos = c.pos;
  // A step reads 32 bytes at most (the second group starts at most 16 bytes
  // in), so while 32 * m bytes remain, m steps need no check of their own.
  for (;;) {
    const uint64_t steps = std::min((count - i) / 16, (data_len - pos) / 32);
    if (steps == 0) break;
    const uint64_t end = i + 16 * steps;
    for (; i < end; i += 16) {
      const unsigned k0 = keys[i >> 3];
      const unsigned k1 = keys[(i >> 3) + 1];
      const uint64_t pos1 = pos + t.length[k0];
      const __m256i bytes = _mm256_inserti128_si256(
          _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos))),
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos1)), 1);
      const __m256i mask = _mm256_inserti128_si256(
          _mm256_castsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t.decode[k0]))),
          _mm_load_si128(reinterpret_cast<const __m128i*>(t.decode[k1])), 1);
      const __m256i z = _mm256_shuffle_epi8(bytes, mask);
      __m256i d = _mm256_xor_si256(_mm256_srli_epi16(z, 1), _mm256_sub_epi16(zero, _mm256_and_si256(z, one)));
      // Prefix sums within each 8-value half; the halves are then chained
      // onto the running sample with 128-bit adds (two cross-lane moves).
      d = _mm256_add_epi16(d, _mm256_slli_si256(d, 2));
      d = _mm256_add_epi16(d, _mm256_slli_si256(d, 4));
      d = _mm256_add_epi16(d, _mm256_slli_si256(d, 8));
      const __m256i totals = _mm256_shuffle_epi8(d, last_lane);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_add_epi16(_mm256_castsi256_si128(d), prev));
      prev = _mm_add_epi16(prev, _mm256_castsi256_si128(totals));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 8),
                       _mm_add_epi16(_mm256_extracti128_si256(d, 1), prev));
      prev = _mm_add_epi16(prev, _mm256_extracti128_si256(totals, 1));
      pos = pos1 + t.length[k1];
    }
  }
  c.index = i;
  c.pos = pos;
  c.prev = static_cast<uint16_t>(_mm_extract_epi16(prev, 0));
}

uint64_t count_ones_avx2(const uint8_t* bytes, uint64_t n) {
  const __m256i nibble_ones = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4,  //
                                                0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
  const __m256i low = _mm256_set1_epi8(0x0F);
  const __m256i zero = _mm256_setzero_si256();
  __m256i total = zero;
  uint64_t i = 0;
  // Byte lanes count at most 8 per step: 31 steps stay below 256.
  while (n - i >= 32) {
    const uint64_t end = i + 32 * std::min<uint64_t>((n - i) / 32, 31);
    __m256i lanes = zero;
    for (; i < end; i += 32) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + i));
      const __m256i lo = _mm256_shuffle_epi8(nibble_ones, _mm256_and_si256(v, low));
      const __m256i hi = _mm256_shuffle_epi8(nibble_ones, _mm256_and_si256(_mm256_srli_epi16(v, 4), low));
      lanes = _mm256_add_epi8(lanes, _mm256_add_epi8(lo, hi));
    }
    total = _mm256_add_epi64(total, _mm256_sad_epu8(lanes, zero));
  }
  const __m128i halves = _mm_add_epi64(_mm256_castsi256_si128(total), _mm256_extracti128_si256(total, 1));
  const uint64_t head = static_cast<uint64_t>(_mm_cvtsi128_si64(halves)) +
                        static_cast<uint64_t>(_mm_extract_epi64(halves, 1));
  return head + count_ones_portable(bytes + i, n - i);
}

}  // namespace marrowfin::svb16::detail
