/*
 * Tests of the dense k-mer table, which stores one float per k-mer at an index made of two bits
 * per base, and of the search for the base position that influences the level most. Building from
 * a map is checked for length limits and for keys that must be left out. The dominant position is
 * then compared with a slow reference computed straight from the definition, on random levels full
 * of ties and NaN.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <unordered_map>

#include "core/signal/resquiggle/kmer_table.hpp"

namespace marrowfin {
namespace {

TEST(KmerTableFromLevelMap, RefusesLengthsOutsideOneToThirteen) {
  // An empty map shows that the length is refused by itself, whatever the keys are. A table has
  // 4^k entries, so 13 already means 67108864 floats.
  const std::map<std::string, double> empty;
  for (uint32_t k : {0u, 14u}) {
    auto t = KmerTable::from_level_map(empty, k);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), "k-mer length " + std::to_string(k) + " outside 1 to 13");
  }
}

// Keys must already be in upper-case A, C, G and T, as no key is converted. With k = 3 the table
// has 4^3 = 64 entries, and ACG lands at 0 * 16 + 1 * 4 + 2 = 6.
TEST(KmerTableFromLevelMap, TakesOnlyUpperCaseKmersOfLengthK) {
  const std::unordered_map<std::string, double> map = {
      {"ACG", 1.25}, {"acg", 9.0}, {"ACU", 9.0}, {"AC", 9.0}, {"ACGT", 9.0}, {"TTT", 0.1}, {"ANA", 9.0},
  };
  auto t = KmerTable::from_level_map(map, 3);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->levels.size(), 64u);
  EXPECT_EQ(t->levels[*kmer_index("ACG")], 1.25f);
  EXPECT_EQ(t->levels[63], 0.1f);  // nearest float to the 64-bit level
  // Lookup accepts U as T, so this reads the entry of ACT, and its 0 shows that the map key with U
  // was not stored there.
  EXPECT_EQ(*t->get("ACU"), 0.0f);
  size_t nonzero = 0;
  for (float x : t->levels) nonzero += x != 0.0f;
  EXPECT_EQ(nonzero, 2u);
}

TEST(KmerTableFromLevelMap, LowerCaseOnlyMapGivesZeroTableWithDominantBaseZero) {
  const std::map<std::string, double> map = {{"acgta", 3.0}, {"ttttt", 4.0}};
  auto t = KmerTable::from_level_map(map, 5);
  ASSERT_TRUE(t);
  for (float x : t->levels) EXPECT_EQ(x, 0.0f);
  // All levels tie, and tied levels are ranked in index order. The index is led by the first base,
  // so position 0 splits the ranks into four clean blocks and wins.
  EXPECT_EQ(t->dominant_base, 0u);
}

// CA is 1 * 4 + 0 = 4, and U counts as T in either case, so uU is 3 * 4 + 3 = 15. A letter outside
// the alphabet gives no index at all.
TEST(KmerIndex, PacksFirstBaseHighest) {
  EXPECT_EQ(*kmer_index("AAA"), 0u);
  EXPECT_EQ(*kmer_index("TTT"), 63u);
  EXPECT_EQ(*kmer_index("CA"), 4u);
  EXPECT_EQ(*kmer_index("uU"), 15u);
  EXPECT_FALSE(kmer_index("AÅ"));
  EXPECT_EQ(base_code('g'), 2);
  EXPECT_EQ(base_code('N'), -1);
}

TEST(DominantBase, NaNLevelsRankLastAndNeverBreakTheOrder) {
  // Levels increase with the base at position 1 only; NaNs sit in group 0 of
  // position 0. Position 1 must still separate best.
  std::vector<float> levels(16);
  // For k = 2 the low two bits are the base at position 1.
  for (size_t i = 0; i < 16; ++i) levels[i] = static_cast<float>(i & 3);
  levels[0] = levels[1] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(dominant_base_by_kruskal_wallis(levels, 2), 1u);
}

// The dominant base computed word for word from its definition: a stable
// sort with NaN after all numbers, 0-based ranks, float rank sums in index
// order, the first position of the largest H.
uint32_t dominant_base_by_definition(const std::vector<float>& levels, uint32_t k) {
  const size_t n = levels.size();
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  // NaN compares false with everything, so a plain < would not be a valid sort order. Here NaN
  // comes after each number and two NaNs are equal, which leaves them in index order.
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    const float x = levels[a], y = levels[b];
    return x < y || (std::isnan(y) && !std::isnan(x));
  });
  std::vector<uint32_t> rank(n);
  // Inverts the sorted order into a rank per k-mer. Ties get consecutive ranks by index, not their
  // average.
  for (size_t i = 0; i < n; ++i) rank[order[i]] = static_cast<uint32_t>(i);
  const double f = static_cast<double>(n);
  uint32_t answer = k / 2;
  double best = -INFINITY;
  for (uint32_t p = 0; p < k; ++p) {
    double r[4] = {0, 0, 0, 0};
    double c[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < n; ++i) {
      // Extracts the base at position p, counted from the left. For k = 3 and i = 27 (CGT) the
      // shifts 4, 2 and 0 give 1, 2 and 3.
      const size_t g = (i >> (2 * (k - 1 - p))) & 3;
      r[g] += rank[i];
      c[g] += 1;
    }
    double s = 0;
    for (int g = 0; g < 4; ++g) s += r[g] * r[g] / c[g];
    // The Kruskal-Wallis H, but with ranks that start at 0. The order of the operations is part of
    // the definition, since rounding can decide between nearly equal positions.
    const double h = (f + 1) * -3.0 + (12 / (f * (f + 1))) * s;
    // The comparison is strict, so the earlier of two equal positions is kept. It has to come
    // before `best` is updated.
    if (h > best) answer = p;
    best = std::max(best, h);
  }
  return answer;
}

TEST(DominantBase, MatchesItsDefinitionWithTiesSignedZerosAndNaN) {
  // The fixed seed repeats the same levels on every run, so a failing k and trial can be
  // reproduced.
  std::mt19937 rng(3);
  for (uint32_t k : {1u, 3u, 5u, 7u}) {
    for (int trial = 0; trial < 20; ++trial) {
      std::vector<float> levels(size_t{1} << (2 * k));
      const int pos = static_cast<int>(rng() % k);
      for (size_t i = 0; i < levels.size(); ++i) {
        const uint32_t digit = (i >> (2 * (k - 1 - pos))) & 3;
        // NaN and both zeros are each drawn about one time in eight. -0.0 and 0.0 must tie,
        // although their bits differ. In every third trial the factor trial % 3 is 0, so the
        // levels are noise without a dominant position.
        switch (rng() % 8) {
          case 0: levels[i] = NAN; break;
          case 1: levels[i] = -0.0f; break;
          case 2: levels[i] = 0.0f; break;
          default: levels[i] = static_cast<float>(digit * (trial % 3) + rng() % 4);  // ties
        }
      }
      EXPECT_EQ(dominant_base_by_kruskal_wallis(levels, k), dominant_base_by_definition(levels, k))
          << "k " << k << " trial " << trial;
    }
  }
}

}  // namespace
}  // namespace marrowfin
