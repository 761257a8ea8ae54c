#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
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

// Inputs large enough for the sampled pre-partition: the postcondition and
// the value must hold whatever the data's order and ties.
TEST(MedianSelect, LargeInputsSelectExactlyWithPartitionPostcondition) {
  std::mt19937 rng(11);
  std::normal_distribution<float> dist(500.0f, 60.0f);
  const size_t n = 200001;
  std::vector<std::vector<float>> inputs(5, std::vector<float>(n));
  for (size_t i = 0; i < n; ++i) {
    inputs[0][i] = dist(rng);
    inputs[1][i] = static_cast<float>(i % 7);                   // heavy ties
    inputs[2][i] = static_cast<float>(i);                       // sorted
    inputs[3][i] = static_cast<float>(n - i);                   // reversed
    inputs[4][i] = i % 3 == 0 ? kNaN : (i % 3 == 1 ? -kNaN : dist(rng));  // NaNs of both signs
  }
  for (size_t which = 0; which < inputs.size(); ++which) {
    for (size_t len : {n, n - 1, size_t{65536}}) {
      std::vector<float> v(inputs[which].begin(), inputs[which].begin() + static_cast<std::ptrdiff_t>(len));
      std::vector<float> sorted = v;
      std::sort(sorted.begin(), sorted.end(), [](float a, float b) { return total_order_key(a) < total_order_key(b); });
      const size_t k = len / 2;
      const float got = median_select(v);
      ASSERT_EQ(total_order_key(v[k]), total_order_key(sorted[k])) << which << " " << len;
      for (size_t i = 0; i < len; ++i) {
        if (i < k) ASSERT_LE(total_order_key(v[i]), total_order_key(v[k]));
        if (i > k) ASSERT_GE(total_order_key(v[i]), total_order_key(v[k]));
      }
      if (len % 2 == 1) EXPECT_EQ(total_order_key(got), total_order_key(sorted[k]));
    }
  }
}

constexpr float kMax = std::numeric_limits<float>::max();

TEST(MedianSelect, EvenCountNearTheFloat32LimitAveragesWithoutOverflow) {
  EXPECT_EQ(median_of({3e38f, 3e38f}), 3e38f);
  EXPECT_EQ(median_of({-3e38f, -3e38f}), -3e38f);
  EXPECT_EQ(median_of({kMax, kMax, 1.0f, kMax}), kMax);
  EXPECT_EQ(median_of({-kMax, -kMax}), -kMax);
  EXPECT_EQ(median_of({3e38f, 3.4e38f}), 3.2e38f);
  // (2^103 + FLT_MAX) / 2 = 2^127 - 2^102 lies halfway between two floats
  // and rounds to the even one, 2^127.
  EXPECT_EQ(median_of({0x1p103f, kMax}), 0x1p127f);
  // Opposite signs never overflowed; they keep their result.
  EXPECT_EQ(median_of({-3e38f, -3e38f, 3e38f, 3e38f}), 0.0f);
  EXPECT_EQ(median_of({-kMax, kMax}), 0.0f);
}

TEST(MedianSelect, EvenCountWithAnInfinityOrNaNInTheMiddleKeepsItsResult) {
  EXPECT_EQ(median_of({kInf, kMax}), kInf);
  EXPECT_EQ(median_of({-kInf, -kMax}), -kInf);
  EXPECT_TRUE(std::isnan(median_of({-kInf, kInf})));
  EXPECT_TRUE(std::isnan(median_of({kMax, kNaN})));
  EXPECT_EQ(median_of({-kNaN, kMax}), -kInf);  // the lower half holds only NaN
}

// Two values of random bits: the average equals the single-precision
// (a + b) * 0.5 wherever that is finite, and otherwise, for finite values,
// the true midpoint rounded once (exact in double, where a + b of two floats
// this large is exact).
TEST(MedianSelect, EvenCountAveragesAsBeforeOrAsTheRoundedTrueMidpoint) {
  std::mt19937 rng(13);
  std::uniform_int_distribution<uint32_t> bits;
  std::uniform_int_distribution<uint32_t> large(0x7e000000u, 0x7f7fffffu);  // 2^125 up to FLT_MAX
  for (int i = 0; i < 400000; ++i) {
    const bool near_limit = i % 2;
    uint32_t x = near_limit ? large(rng) : bits(rng), y = near_limit ? large(rng) : bits(rng);
    if (near_limit && i % 4 == 1) x |= 0x80000000u, y |= 0x80000000u;  // both negative
    const float a = std::bit_cast<float>(x), b = std::bit_cast<float>(y);
    if (std::isnan(a) || std::isnan(b)) continue;
    const float got = median_of({a, b});
    const float before = (a + b) * 0.5f;
    if (std::isfinite(before) || !std::isfinite(a) || !std::isfinite(b)) {
      ASSERT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(before)) << a << " " << b;
    } else {
      const auto want = static_cast<float>((static_cast<double>(a) + static_cast<double>(b)) * 0.5);
      ASSERT_TRUE(std::isfinite(want));
      ASSERT_EQ(got, want) << a << " " << b;
    }
  }
}

TEST(MedianSelect, TotalOrderKeyOrdersSpecialValues) {
  const float ordered[] = {-kNaN, -kInf, -1.0f, -0.0f, 0.0f, 1.0f, kInf, kNaN};
  for (size_t i = 1; i < std::size(ordered); ++i)
    EXPECT_LT(total_order_key(ordered[i - 1]), total_order_key(ordered[i])) << i;
}

}  // namespace
}  // namespace marrowfin
