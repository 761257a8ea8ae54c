/*
 * Checks bit_count against std::popcount on zero, all ones, the top bit alone, one full byte and
 * 10000 words drawn from a fixed seed.
 */
#include <gtest/gtest.h>

#include <bit>
#include <random>

#include "core/util/bit_count.hpp"

using namespace marrowfin;

TEST(BitCount, EqualsPopcount) {
  std::mt19937_64 rng(3);
  for (uint64_t w : {uint64_t{0}, ~uint64_t{0}, uint64_t{1} << 63, uint64_t{0xFF}})
    EXPECT_EQ(bit_count(w), static_cast<unsigned>(std::popcount(w)));
  for (int i = 0; i < 10000; ++i) {
    uint64_t w = rng() & rng();  // sparse and dense words
    EXPECT_EQ(bit_count(w), static_cast<unsigned>(std::popcount(w)));
  }
}
