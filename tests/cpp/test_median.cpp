#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "core/signal/median.hpp"

namespace marrowfin {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

float median_of(std::vector<float> v) { return median_select(v); }

TEST(MedianSelect, SmallCases) {
  EXPECT_EQ(median_of({}), 0.0f);
  EXPECT_EQ(median_of({5.0f}), 5.0f);
  EXPECT_EQ(median_of({1.0f, 3.0f}), 2.0f);
  EXPECT_EQ(median_of({3.0f, 1.0f, 2.0f}), 2.0f);
  EXPECT_EQ(median_of({4.0f, 1.0f, 3.0f, 2.0f}), 2.5f);
}

TEST(MedianSelect, PositiveNaNRanksAboveEveryNumber) {
  EXPECT_EQ(median_of({kNaN, 1.0f, 2.0f}), 2.0f);
  EXPECT_EQ(median_of({1.0f, 2.0f, 3.0f, kNaN}), 2.5f);
  EXPECT_TRUE(std::isnan(median_of({1.0f, kNaN})));
}

TEST(MedianSelect, NegativeNaNRanksBelowEveryNumber) {
  const float neg_nan = -kNaN;
  ASSERT_TRUE(std::signbit(neg_nan));
  // Ranks: -NaN, 1, 2 -> rank 1 is 1.0.
  EXPECT_EQ(median_of({2.0f, neg_nan, 1.0f}), 1.0f);
  // Even count whose lower half is only NaN: (value + -inf) * 0.5.
  EXPECT_EQ(median_of({neg_nan, 3.0f}), -kInf);
}

TEST(MedianSelect, SignedZerosAndInfinitiesFollowTheTotalOrder) {
  EXPECT_TRUE(std::signbit(median_of({0.0f, -0.0f, -0.0f})));
  EXPECT_EQ(median_of({kInf, -kInf, 1.0f}), 1.0f);
}

TEST(MedianSelect, EqualsSortedMiddleOnRandomData) {
  std::mt19937 rng(7);
  std::normal_distribution<float> dist(0.0f, 10.0f);
  for (size_t n : {1u, 2u, 3u, 10u, 11u, 1000u, 1001u}) {
    std::vector<float> v(n);
    for (float& x : v) x = std::round(dist(rng));  // ties included
    std::vector<float> sorted = v;
    std::sort(sorted.begin(), sorted.end());
    const float expected = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) * 0.5f;
    EXPECT_EQ(median_of(v), expected) << "n " << n;
  }
}

TEST(MedianSelect, TotalOrderKeyOrdersSpecialValues) {
  const float ordered[] = {-kNaN, -kInf, -1.0f, -0.0f, 0.0f, 1.0f, kInf, kNaN};
  for (size_t i = 1; i < std::size(ordered); ++i)
    EXPECT_LT(total_order_key(ordered[i - 1]), total_order_key(ordered[i])) << i;
}

}  // namespace
}  // namespace marrowfin
