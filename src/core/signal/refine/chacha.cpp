/*
 * Produces a deterministic word stream from a key and draws bounded integers and index samples
 * from it. A generator is keyed from a seed or from the system; its word draws run the block
 * function each time the buffered block is used up. Bounded draws consume those words and the
 * reservoir consumes bounded draws, so changing how many words any step takes alters the results
 * for a given seed.
 */
#include "core/signal/refine/chacha.hpp"

#include <sys/random.h>

#include <bit>
#include <cerrno>
#include <random>

#include "core/util/forked.hpp"

namespace marrowfin {
namespace {

inline void quarter_round(std::array<uint32_t, 16>& x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] = std::rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = std::rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = std::rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = std::rotl(x[b] ^ x[c], 7);
}

}  // namespace

std::array<uint32_t, 16> chacha_block(const std::array<uint32_t, 8>& key, uint64_t counter, uint64_t stream,
                                      int rounds) {
  std::array<uint32_t, 16> in{0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
  for (int i = 0; i < 8; ++i) in[4 + i] = key[i];
  in[12] = static_cast<uint32_t>(counter);
  in[13] = static_cast<uint32_t>(counter >> 32);
  in[14] = static_cast<uint32_t>(stream);
  in[15] = static_cast<uint32_t>(stream >> 32);
  std::array<uint32_t, 16> x = in;
  // Each pass does two rounds, columns then diagonals, so 12 rounds take six passes and an odd
  // count is rounded up.
  for (int r = 0; r < rounds; r += 2) {
    quarter_round(x, 0, 4, 8, 12);
    quarter_round(x, 1, 5, 9, 13);
    quarter_round(x, 2, 6, 10, 14);
    quarter_round(x, 3, 7, 11, 15);
    quarter_round(x, 0, 5, 10, 15);
    quarter_round(x, 1, 6, 11, 12);
    quarter_round(x, 2, 7, 8, 13);
    quarter_round(x, 3, 4, 9, 14);
  }
  for (int i = 0; i < 16; ++i) x[i] += in[i];
  return x;
}

ChaCha12 ChaCha12::seeded(uint64_t seed) {
  constexpr uint64_t kMul = 6364136223846793005ull;
  constexpr uint64_t kInc = 11634580027462260723ull;
  std::array<uint32_t, 8> key{};
  uint64_t state = seed;
  for (auto& word : key) {
    state = state * kMul + kInc;
    const auto xorshifted = static_cast<uint32_t>(((state >> 18) ^ state) >> 27);
    word = std::rotr(xorshifted, static_cast<int>(state >> 59));  // bytes little-endian: the word as is
  }
  return ChaCha12(key);
}

ChaCha12 ChaCha12::from_os_entropy() {
  std::array<uint32_t, 8> key{};
  auto* bytes = reinterpret_cast<unsigned char*>(key.data());
  size_t have = 0;
  while (have < sizeof key) {
    // A call may deliver fewer bytes than asked, so filling resumes at the offset; an interrupted
    // call is simply retried.
    const ssize_t got = getrandom(bytes + have, sizeof key - have, 0);
    if (got > 0) {
      have += static_cast<size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      // No getrandom (very old kernels): the library's own device reader.
      std::random_device os("/dev/urandom");
      // Overwrites the whole key, including words already filled.
      for (auto& word : key) word = os();
      break;
    }
  }
  return ChaCha12(key);
}

uint32_t ChaCha12::next32() {
  // The index starts at 16, so the first draw generates block 0.
  if (used_ == block_.size()) {
    block_ = chacha_block(key_, counter_++, 0, 12);
    used_ = 0;
  }
  return block_[used_++];
}

uint64_t ChaCha12::next64() {
  // Drawn in its own statement because the operands of | have no fixed evaluation order, which
  // could swap the halves.
  const uint64_t lo = next32();
  return lo | (static_cast<uint64_t>(next32()) << 32);
}

uint64_t uniform_below(ChaCha12& rng, uint64_t k) {
  if (k <= UINT32_MAX) {
    const uint64_t product = k * rng.next32();
    uint64_t result = product >> 32;
    const auto low = static_cast<uint32_t>(product);
    // The extra word is below k, so it can carry only when low exceeds 2^32 - k. With k = 3 and
    // word 0x55555555, low is 0xFFFFFFFF and result 0; an extra of 1 or 2 wraps and makes it 1.
    if (low > static_cast<uint32_t>(0u - static_cast<uint32_t>(k))) {
      const auto extra = static_cast<uint32_t>((k * rng.next32()) >> 32);
      if (static_cast<uint32_t>(low + extra) < low) result += 1;
    }
    return result;
  }
  const unsigned __int128 product = static_cast<unsigned __int128>(k) * rng.next64();
  uint64_t result = static_cast<uint64_t>(product >> 64);
  const auto low = static_cast<uint64_t>(product);
  if (low > 0 - k) {
    const auto extra = static_cast<uint64_t>((static_cast<unsigned __int128>(k) * rng.next64()) >> 64);
    if (low + extra < low) result += 1;
  }
  return result;
}

std::vector<size_t> reservoir_sample(size_t n, size_t count, ChaCha12& rng) {
  std::vector<size_t> reservoir(count);
  for (size_t i = 0; i < count; ++i) reservoir[i] = i;
  for (size_t i = count; i < n; ++i) {
    // Index i enters with probability count / (i + 1): for count 2 and i = 2, r is 0, 1 or 2, and
    // 2 discards it.
    const uint64_t r = uniform_below(rng, static_cast<uint64_t>(i) + 1);
    if (r < count) reservoir[r] = i;
  }
  return reservoir;
}

ChaCha12& this_thread_generator() {
  // A forked child inherits the parent's stream where it stood: rekeyed
  // there, so children forked at one point do not all draw the same samples.
  struct Keyed {
    ChaCha12 rng;
    uint64_t generation;
  };
  thread_local Keyed keyed{ChaCha12::from_os_entropy(), fork_generation()};
  if (keyed.generation != fork_generation()) keyed = Keyed{ChaCha12::from_os_entropy(), fork_generation()};
  return keyed.rng;
}

}  // namespace marrowfin
