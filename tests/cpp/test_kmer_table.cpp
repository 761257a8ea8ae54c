#include <gtest/gtest.h>

#include <map>
#include <string>
#include <unordered_map>

#include "core/signal/resquiggle/kmer_table.hpp"

namespace marrowfin {
namespace {

TEST(KmerTableFromLevelMap, RefusesLengthsOutsideOneToThirteen) {
  const std::map<std::string, double> empty;
  for (uint32_t k : {0u, 14u}) {
    auto t = KmerTable::from_level_map(empty, k);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), "k-mer length " + std::to_string(k) + " outside 1..=13");
  }
}

TEST(KmerTableFromLevelMap, TakesOnlyUpperCaseKmersOfLengthK) {
  const std::unordered_map<std::string, double> map = {
      {"ACG", 1.25}, {"acg", 9.0}, {"ACU", 9.0}, {"AC", 9.0}, {"ACGT", 9.0}, {"TTT", 0.1}, {"ANA", 9.0},
  };
  auto t = KmerTable::from_level_map(map, 3);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->levels.size(), 64u);
  EXPECT_EQ(t->levels[*kmer_index("ACG")], 1.25f);
  EXPECT_EQ(t->levels[63], 0.1f);  // nearest float to the 64-bit level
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
  EXPECT_EQ(t->dominant_base, 0u);
}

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
  for (size_t i = 0; i < 16; ++i) levels[i] = static_cast<float>(i & 3);
  levels[0] = levels[1] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(dominant_base_by_kruskal_wallis(levels, 2), 1u);
}

}  // namespace
}  // namespace marrowfin
