// The one-value-at-a-time SVB16 rule: zig-zag deltas, one byte per value
// below 256 and two bytes (little-endian) otherwise, a key bit per value.
#include "core/pod5/compression/svb16/kernels.hpp"

#include <cstring>

#include "core/util/bit_count.hpp"

namespace marrowfin::svb16::detail {

// Resumes at c, so groups already decoded by a vector kernel can be followed by the rest. On
// truncation c holds the index, position and previous sample of the value that failed, with the
// values before it already in out. c.pos must not exceed data_len, since the remaining length is
// an unsigned difference.
DecodeEnd decode_rest_portable(const uint8_t* keys, const uint8_t* data, uint64_t data_len, uint64_t count,
                               int16_t* out, DecodeCursor& c) {
  uint64_t pos = c.pos;
  uint16_t prev = c.prev;
  for (uint64_t i = c.index; i < count; ++i) {
    uint16_t z;
    if ((keys[i >> 3] >> (i & 7)) & 1) {
      if (data_len - pos < 2) {
        c = {i, pos, prev};
        return DecodeEnd::TruncatedTwoByte;
      }
      z = static_cast<uint16_t>(data[pos] | (data[pos + 1] << 8));
      pos += 2;
    } else {
      if (data_len - pos < 1) {
        c = {i, pos, prev};
        return DecodeEnd::TruncatedOneByte;
      }
      z = data[pos];
      pos += 1;
    }
    // Zig-zag decode: z = 4 gives 2, and z = 3 gives 1 ^ 0xFFFF = 0xFFFE, which is -2.
    const uint16_t d = static_cast<uint16_t>((z >> 1) ^ (0u - (z & 1u)));
    prev = static_cast<uint16_t>(prev + d);
    out[i] = static_cast<int16_t>(prev);
  }
  c = {count, pos, prev};
  return DecodeEnd::Done;
}

void encode_rest_portable(const int16_t* in, uint64_t count, uint8_t* keys, uint8_t* data, EncodeCursor& c) {
  uint64_t pos = c.pos;
  uint16_t prev = c.prev;
  for (uint64_t i = c.index; i < count; ++i) {
    const uint16_t x = static_cast<uint16_t>(in[i]);
    const uint16_t d = static_cast<uint16_t>(x - prev);
    const uint16_t z = static_cast<uint16_t>((d << 1) ^ static_cast<uint16_t>(static_cast<int16_t>(d) >> 15));
    // Key bytes are cleared on their first value, so keys may start out uninitialised. Starting
    // inside a group needs that key byte to hold its earlier bits already.
    if ((i & 7) == 0) keys[i >> 3] = 0;
    data[pos++] = static_cast<uint8_t>(z);
    if (z >= 256) {
      keys[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
      data[pos++] = static_cast<uint8_t>(z >> 8);
    }
    prev = x;
  }
  c = {count, pos, prev};
}

uint64_t count_ones_portable(const uint8_t* bytes, uint64_t n) {
  uint64_t ones = 0;
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    // The copy allows any alignment, and byte order does not change the count.
    std::memcpy(&word, bytes + i, 8);
    ones += bit_count(word);
  }
  for (; i < n; ++i) ones += bit_count(bytes[i]);
  return ones;
}

}  // namespace marrowfin::svb16::detail
