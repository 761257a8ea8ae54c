// The seedable ChaCha stream generator used to subsample Theil-Sen fits, and
// the draws made from it. Seeded runs are reproducible across platforms: the
// key expansion, block layout and draw procedure are fixed here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace marrowfin {

// One 64-byte ChaCha block as sixteen little-endian words: the constants,
// the 256-bit key, a 64-bit block counter (words 12-13) and a 64-bit stream
// id (words 14-15), after `rounds` rounds and the feed-forward addition.
std::array<uint32_t, 16> chacha_block(const std::array<uint32_t, 8>& key, uint64_t counter, uint64_t stream,
                                      int rounds);

// The twelve-round ChaCha stream generator, stream 0.
class ChaCha12 {
 public:
  explicit ChaCha12(const std::array<uint32_t, 8>& key) : key_(key) {}

  // The key filled four bytes at a time by a PCG32 sequence started at `seed`.
  static ChaCha12 seeded(uint64_t seed);
  // A generator keyed from operating-system entropy.
  static ChaCha12 from_os_entropy();

  // Words are handed out in block order, blocks in counter order.
  uint32_t next32();
  // Two consecutive words, the first as the low half.
  uint64_t next64();

 private:
  std::array<uint32_t, 8> key_;
  uint64_t counter_ = 0;
  std::array<uint32_t, 16> block_{};
  size_t used_ = 16;
};

// A uniform draw from [0, k), k > 0, by the widening multiply with one extra
// word to correct the bias of the low half.
uint64_t uniform_below(ChaCha12& rng, uint64_t k);

// Reservoir sample of `count` distinct indices of 0..n-1 (count < n), in
// reservoir order.
std::vector<size_t> reservoir_sample(size_t n, size_t count, ChaCha12& rng);

// The calling thread's own generator, keyed from entropy on first use and
// again in a forked child.
ChaCha12& this_thread_generator();

}  // namespace marrowfin
