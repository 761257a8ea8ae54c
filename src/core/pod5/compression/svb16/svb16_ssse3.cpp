// SVB16 with SSSE3: 8 values per key byte through one byte shuffle.
#include <immintrin.h>

#include <algorithm>

#include "core/pod5/compression/svb16/kernels.hpp"
#include "core/pod5/compression/svb16/tables.hpp"

namespace marrowfin::svb16::detail {

// Decodes whole groups and stops once fewer than 8 values or 16 data bytes remain; it reports no
// error, so the caller has to finish from c. c.index must be a multiple of 8, because each key
// byte is used whole.
void decode_groups_ssse3(const uint8_t* keys, const uint8_t* data, uint64_t data_len, uint64_t count,
                         int16_t* out, DecodeCursor& c) {
  const ShuffleTables& t = kShuffleTables;
  const __m128i one = _mm_set1_epi16(1);
  const __m128i zero = _mm_setzero_si128();
  const __m128i last_lane = _mm_set1_epi16(0x0F0E);  // bytes 14 and 15 into every lane
  __m128i prev = _mm_set1_epi16(static_cast<short>(c.prev));
  uint64_t i = c.index;
  uint64_t pos = c.pos;
  // A group reads 16 bytes, so while 16 * m bytes remain, m groups need no
  // check of their own.
  for (;;) {
    // With 100 values and 40 bytes left this allows min(12, 2) = 2 groups. They may use only 8
    // bytes each, so the count is taken again afterwards.
    const uint64_t groups = std::min((count - i) / 8, (data_len - pos) / 16);
    if (groups == 0) break;
    const uint64_t end = i + 8 * groups;
    for (; i < end; i += 8) {
      const unsigned k = keys[i >> 3];
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos));
      const __m128i z =
          _mm_shuffle_epi8(bytes, _mm_load_si128(reinterpret_cast<const __m128i*>(t.decode[k])));
      // Zig-zag decode, then an inclusive prefix sum over the 8 lanes.
      __m128i d = _mm_xor_si128(_mm_srli_epi16(z, 1), _mm_sub_epi16(zero, _mm_and_si128(z, one)));
      // Eight deltas of 1 become 1 2 2 2 2 2 2 2, then 1 2 3 4 4 4 4 4, then 1 to 8.
      d = _mm_add_epi16(d, _mm_slli_si128(d, 2));
      d = _mm_add_epi16(d, _mm_slli_si128(d, 4));
      d = _mm_add_epi16(d, _mm_slli_si128(d, 8));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_add_epi16(d, prev));
      // Lane 7 of d is the sum of the group's deltas. Adding it to every lane keeps prev a
      // broadcast of the last sample, which is why lane 0 is enough at the end.
      prev = _mm_add_epi16(prev, _mm_shuffle_epi8(d, last_lane));
      pos += t.length[k];
    }
  }
  c.index = i;
  c.pos = pos;
  c.prev = static_cast<uint16_t>(_mm_extract_epi16(prev, 0));
}

// Each group stores 16 bytes however few it keeps, so data needs that much room past the last
// position. Up to 7 values are left for the caller to encode from c.
void encode_groups_ssse3(const int16_t* in, uint64_t count, uint8_t* keys, uint8_t* data, EncodeCursor& c) {
  const ShuffleTables& t = kShuffleTables;
  const __m128i zero = _mm_setzero_si128();
  __m128i prev = _mm_set1_epi16(static_cast<short>(c.prev));
  uint64_t i = c.index;
  uint64_t pos = c.pos;
  while (count - i >= 8) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    // [prev[7], x0 .. x6]: each lane's predecessor.
    const __m128i before = _mm_alignr_epi8(x, prev, 14);
    const __m128i d = _mm_sub_epi16(x, before);
    const __m128i z = _mm_xor_si128(_mm_slli_epi16(d, 1), _mm_srai_epi16(d, 15));
    const __m128i narrow = _mm_cmpeq_epi16(_mm_srli_epi16(z, 8), zero);
    // The compare gives 0xFFFF for one-byte values, packed to one byte per lane. If only lane 2
    // needs two bytes the mask is 0xFB, and inverting it gives the key 0x04.
    const unsigned k = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(narrow, zero))) & 0xFFu;
    keys[i >> 3] = static_cast<uint8_t>(k);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(data + pos),
                     _mm_shuffle_epi8(z, _mm_load_si128(reinterpret_cast<const __m128i*>(t.encode[k]))));
    pos += t.length[k];
    prev = x;
    i += 8;
  }
  c.index = i;
  c.pos = pos;
  // Unlike in the decoder, prev holds the last 8 samples, so the latest is in lane 7. If no group
  // ran, every lane still holds c.prev.
  c.prev = static_cast<uint16_t>(_mm_extract_epi16(prev, 7));
}

uint64_t count_ones_ssse3(const uint8_t* bytes, uint64_t n) {
  const __m128i nibble_ones = _mm_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
  const __m128i low = _mm_set1_epi8(0x0F);
  const __m128i zero = _mm_setzero_si128();
  __m128i total = zero;
  uint64_t i = 0;
  // Byte lanes count at most 8 per step: 31 steps stay below 256.
  while (n - i >= 16) {
    const uint64_t end = i + 16 * std::min<uint64_t>((n - i) / 16, 31);
    __m128i lanes = zero;
    for (; i < end; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
      const __m128i lo = _mm_shuffle_epi8(nibble_ones, _mm_and_si128(v, low));
      // The 16-bit shift pulls in bits from the neighbouring byte; the mask drops them.
      const __m128i hi = _mm_shuffle_epi8(nibble_ones, _mm_and_si128(_mm_srli_epi16(v, 4), low));
      lanes = _mm_add_epi8(lanes, _mm_add_epi8(lo, hi));
    }
    // Sums each half's 8 byte counts into a 64-bit lane before they can wrap.
    total = _mm_add_epi64(total, _mm_sad_epu8(lanes, zero));
  }
  const uint64_t head = static_cast<uint64_t>(_mm_cvtsi128_si64(total)) +
                        static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(total, total)));
  return head + count_ones_portable(bytes + i, n - i);
}

}  // namespace marrowfin::svb16::detail
