/*
 * Computes a keyed 64-bit hash by mixing the key into four state words, absorbing the input in
 * 8-byte blocks and folding the state into one word.
 */
#include "core/util/siphash.hpp"

#include <bit>

namespace marrowfin {
namespace {

struct SipState {
  uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void absorb(uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

// Goes from the last byte down so that p[0] ends up lowest, whatever the host's byte order.
uint64_t load_le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

uint64_t siphash13(uint64_t k0, uint64_t k1, const uint8_t* data, size_t length) {
  SipState s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
             k1 ^ 0x7465646279746573ull};
  size_t full = length / 8 * 8;
  for (size_t i = 0; i < full; i += 8) s.absorb(load_le64(data + i));
  // Last block: the remaining bytes, with the length's low byte on top.
  uint64_t last = static_cast<uint64_t>(length & 0xff) << 56;
  // At most 7 bytes remain, so they never reach the length byte: for length 10, data[8] and
  // data[9] fill bits 0 to 15.
  for (size_t i = full; i < length; ++i) last |= static_cast<uint64_t>(data[i]) << (8 * (i - full));
  s.absorb(last);
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace marrowfin
