#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include <fmt/format.h>

#include "core/classify/window.hpp"
#include "core/signal/median.hpp"
#include "core/signal/normalize.hpp"

using namespace marrowfin;

namespace {

std::vector<float> ramp(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i);
  return v;
}

ReadCoordinates coords_at(int64_t junction_start, int64_t common_start, int64_t junction_dwell = 0) {
  ReadCoordinates c;
  c.junction_start = junction_start;
  c.common_start = common_start;
  c.junction_dwell = junction_dwell;
  return c;
}

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

TEST(SignalWindow, NeedsRightRealSamples) {
  auto pa = ramp(100);
  EXPECT_FALSE(signal_window(pa, coords_at(98, 0), 0, 10, BaseJustify::Start));
  auto w = signal_window(pa, coords_at(98, 90), 8, 10, BaseJustify::Start);
  ASSERT_TRUE(w);
  ASSERT_EQ(w->size(), 18u);
  for (int j = 0; j < 10; ++j) EXPECT_EQ((*w)[j], 90 + j);
  for (int j = 10; j < 18; ++j) EXPECT_TRUE(std::isnan((*w)[j]));
}

TEST(SignalWindow, PadsBeforeTheSignalAndMasksBeforeTheCommonArm) {
  auto pa = ramp(100);
  auto w = signal_window(pa, coords_at(5, 0), 8, 10, BaseJustify::Start);
  ASSERT_TRUE(w);
  for (int j = 0; j < 3; ++j) EXPECT_TRUE(std::isnan((*w)[j]));
  for (int j = 3; j < 18; ++j) EXPECT_EQ((*w)[j], j - 3);
  auto masked = signal_window(pa, coords_at(5, 6), 8, 10, BaseJustify::Start);
  ASSERT_TRUE(masked);
  for (int j = 0; j < 9; ++j) EXPECT_TRUE(std::isnan((*masked)[j]));
  EXPECT_EQ((*masked)[9], 6.0f);
}

TEST(SignalWindow, JustificationMovesTheAnchor) {
  auto pa = ramp(100);
  EXPECT_EQ((*signal_window(pa, coords_at(10, 0, 7), 0, 1, BaseJustify::Center))[0], 13.0f);
  EXPECT_EQ((*signal_window(pa, coords_at(10, 0, 7), 0, 1, BaseJustify::End))[0], 17.0f);
  EXPECT_EQ((*signal_window(pa, coords_at(10, 0, -4), 0, 1, BaseJustify::End))[0], 10.0f);
}

TEST(SignalWindow, ExtremeCoordinatesDropWithoutOverflow) {
  auto pa = ramp(10);
  const int64_t big = std::numeric_limits<int64_t>::max();
  EXPECT_FALSE(signal_window(pa, coords_at(big, 0, big), 0, big, BaseJustify::End));
  EXPECT_FALSE(signal_window(pa, coords_at(std::numeric_limits<int64_t>::min(), 0), big, 1, BaseJustify::Start));
}

// The counting selection over raw values gives the float selection's
// results bit for bit.
TEST(MedianMad, CountingSelectionMatchesTheFloatSelection) {
  std::mt19937 rng(11);
  struct Cal {
    float offset, scale;
  };
  for (Cal cal : {Cal{-237.5f, 0.1f}, Cal{10.0f, 0.173f}, Cal{0.0f, 1.0f}, Cal{3.0f, -0.5f}, Cal{1.0f, 0.0f}}) {
    for (size_t n : {1u, 2u, 3u, 10u, 101u, 1000u, 4096u}) {
      for (int spread : {1, 3, 200, 30000}) {
        std::uniform_int_distribution<int> dist(-spread, spread);
        std::vector<int16_t> raw(n);
        for (auto& v : raw) v = static_cast<int16_t>(dist(rng));
        std::vector<float> pa(n);
        for (size_t i = 0; i < n; ++i) pa[i] = (static_cast<float>(raw[i]) + cal.offset) * cal.scale;
        SignalNormalisation counted = median_mad_scale(raw, pa, cal.offset, cal.scale);
        SignalNormalisation selected = median_mad_scale(pa);
        EXPECT_TRUE(same_bits(counted.median, selected.median)) << n << " " << spread << " " << cal.scale;
        EXPECT_TRUE(same_bits(counted.scale, selected.scale)) << n << " " << spread << " " << cal.scale;
      }
    }
  }
}

// Near the float32 limit too: a calibration whose every value is finite
// but whose middle pairs overflow when summed.
TEST(MedianMad, CountingSelectionMatchesTheFloatSelectionNearTheLimit) {
  for (float scale : {1e34f, 1.03e34f, -1e34f}) {
    for (const std::vector<int16_t>& raw : {std::vector<int16_t>{32767, 32766, 32765, 32764},
                                            std::vector<int16_t>{-32768, -32767, 32767, 32766},
                                            std::vector<int16_t>{32767, 32767, 0, 1, 32766, 32765}}) {
      std::vector<float> pa(raw.size());
      for (size_t i = 0; i < raw.size(); ++i) pa[i] = static_cast<float>(raw[i]) * scale;
      SignalNormalisation counted = median_mad_scale(raw, pa, 0.0f, scale);
      SignalNormalisation selected = median_mad_scale(pa);
      EXPECT_TRUE(std::isfinite(selected.median)) << scale;
      EXPECT_TRUE(same_bits(counted.median, selected.median)) << scale;
      EXPECT_TRUE(same_bits(counted.scale, selected.scale)) << scale;
    }
  }
}

// Calibrations that keep every pA finite but put the scale, the centring or
// both beyond single precision: the features stay finite, equal from both
// selections, and the read scaled by 1 gives them too (mean and std are in
// units of the scale), up to the rounding of pA.
TEST(FeatureGrid, FiniteNearTheLimitFromBothSelections) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> jitter(0, 200);
  // ~45% at -32000, ~10% at 8000, ~45% at 32000: the median 8000 is far from
  // the lower samples and the MAD (~24000) times 1.4826 overflows from 1e34.
  std::vector<int16_t> raw(400);
  for (size_t i = 0; i < raw.size(); ++i) {
    const size_t r = i * 7 % 20;
    raw[i] = static_cast<int16_t>(r < 9 ? -32000 + jitter(rng) : r < 11 ? 8000 + jitter(rng) : 32000 - jitter(rng));
  }
  const std::vector<SampleSpan> spans{{0, 5}, {40, 47}, {100, 400}};
  auto features = [&](float scale, bool counting) {
    std::vector<float> pa(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) pa[i] = static_cast<float>(raw[i]) * scale;
    const SignalNormalisation norm = counting ? median_mad_scale(raw, pa, 0.0f, scale) : median_mad_scale(pa);
    return feature_grid_at(pa, norm, spans, {});
  };
  const std::vector<float> unit = features(1.0f, true);
  for (float scale : {1e30f, 1e34f, 1.03e34f}) {
    const std::vector<float> counted = features(scale, true), selected = features(scale, false);
    for (size_t j = 0; j < counted.size(); ++j) {
      EXPECT_TRUE(same_bits(counted[j], selected[j])) << scale << " " << j;
      if (j % 4 == 3) continue;  // resid: no table
      EXPECT_NEAR(counted[j], unit[j], 1e-6 * std::max(1.0f, std::fabs(unit[j]))) << scale << " " << j;
    }
  }
}

// Every read that is not flat is divided by the scale mad_normalize divides
// it by, whichever selection finds it and whichever way the grid normalises:
// the grid's mean and std are those of mad_normalize's output, bit for bit.
TEST(FeatureGrid, DividesByTheScaleOfMadNormalize) {
  std::mt19937 rng(72);
  std::uniform_real_distribution<double> log_spread(0.5, 4.5), log_scale(-2.0, 0.5), offset(-300.0, 300.0);
  struct Read {
    std::vector<int16_t> raw;
    float offset, scale;
  };
  std::vector<Read> reads;
  for (int r = 0; r < 2000; ++r) {
    const int spread = std::min(32000, static_cast<int>(std::pow(10.0, log_spread(rng))));
    std::uniform_int_distribution<int> sample(-spread, spread);
    Read read{std::vector<int16_t>(std::uniform_int_distribution<size_t>(1, 700)(rng)),
              static_cast<float>(offset(rng)), static_cast<float>(std::pow(10.0, log_scale(rng)))};
    for (auto& v : read.raw) v = static_cast<int16_t>(sample(rng));
    if (r % 2) read.scale = -read.scale;  // decreasing: the float selection
    reads.push_back(std::move(read));
  }
  // Near the float32 limit: the scale, the centring or both beyond single precision.
  for (float scale : {1e30f, 1e34f, 1.03e34f, 1.06e34f}) {
    std::vector<int16_t> raw(400);
    for (size_t i = 0; i < raw.size(); ++i) {
      const int r = static_cast<int>(i * 7 % 20), jitter = static_cast<int>(i % 150);
      raw[i] = static_cast<int16_t>(r < 9 ? -32000 + jitter : r < 11 ? 8000 + jitter : 32000 - jitter);
    }
    reads.push_back({raw, 0.0f, scale});
    reads.push_back({raw, 0.0f, -scale});
  }
  size_t checked = 0;
  for (const Read& read : reads) {
    const size_t n = read.raw.size();
    std::vector<float> pa(n);
    for (size_t i = 0; i < n; ++i) pa[i] = (static_cast<float>(read.raw[i]) + read.offset) * read.scale;
    std::vector<float> scratch;
    const float mad = median_and_mad(pa, scratch).mad;
    if (!(mad > 0.001f)) continue;  // flat: only centred
    ++checked;
    std::vector<SampleSpan> spans;
    for (int64_t s = 0; s < static_cast<int64_t>(n); s += 5) spans.push_back({s, std::min<int64_t>(s + 5, n)});
    const auto want = feature_grid_at(mad_normalize(pa), SignalNormalisation{0.0f, 1.0}, spans, {});
    for (bool counting : {true, false}) {
      const SignalNormalisation norm =
          counting ? median_mad_scale(read.raw, pa, read.offset, read.scale) : median_mad_scale(pa);
      ASSERT_TRUE(same_bits(norm.scale, mad_scale(mad))) << n << " " << read.scale << " " << counting;
      const auto got = feature_grid_at(pa, norm, spans, {});
      for (size_t j = 0; j < got.size(); ++j)
        ASSERT_TRUE(same_bits(got[j], want[j])) << n << " " << read.scale << " " << counting << " " << j;
    }
  }
  EXPECT_GT(checked, 1900u);
}

// Most samples at the upper limit: MAD 0, so the read is only centred, and
// a span holding samples at the lower limit has a mean and std beyond
// single precision on the way but finite in the end.
TEST(FeatureGrid, CentredOnlyNearTheLimit) {
  const float top = 3.4e38f;
  std::vector<float> pa(11, top);
  pa[0] = pa[2] = -top;
  const SignalNormalisation norm = median_mad_scale(pa);
  EXPECT_EQ(norm.scale, 1.0);
  const auto row = feature_grid_at(pa, norm, std::vector<SampleSpan>{{0, 5}}, {});
  const double d = -2.0 * static_cast<double>(top);  // the two low samples' centred value
  EXPECT_EQ(row[0], 5.0f);
  EXPECT_FLOAT_EQ(row[1], static_cast<float>(2 * d / 5));
  EXPECT_FLOAT_EQ(row[2], static_cast<float>(std::sqrt(0.4 * 0.6) * -d));
}

TEST(MedianMad, ConstantSignalHasUnitScale) {
  std::vector<float> pa(50, 7.0f);
  SignalNormalisation norm = median_mad_scale(pa);
  EXPECT_EQ(norm.median, 7.0f);
  EXPECT_EQ(norm.scale, 1.0f);
  auto row = feature_grid_at(pa, norm, std::vector<SampleSpan>{{0, 10}}, {});
  EXPECT_EQ(row[0], 10.0f);
  EXPECT_EQ(row[1], 0.0f);
  EXPECT_EQ(row[2], 0.0f);
  EXPECT_TRUE(std::isnan(row[3]));
}

TEST(FeatureGrid, SpansOutsideTheSignalStayNaN) {
  auto pa = ramp(20);
  SignalNormalisation norm{10.0f, 2.0f};
  std::vector<SampleSpan> spans{{-1, -1}, {15, 25}, {4, 8}};
  std::vector<float> z{0.5f, 0.5f, 0.25f};
  auto row = feature_grid_at(pa, norm, spans, z);
  ASSERT_EQ(row.size(), 12u);
  for (int j = 0; j < 8; ++j) EXPECT_TRUE(std::isnan(row[j]));
  // y = (4..7 - 10) / 2 = -3, -2.5, -2, -1.5
  EXPECT_EQ(row[8], 4.0f);
  EXPECT_FLOAT_EQ(row[9], -2.25f);
  EXPECT_FLOAT_EQ(row[10], std::sqrt(0.3125f));
  EXPECT_FLOAT_EQ(row[11], -2.25f - 0.25f);
}

TEST(ZscoreFinite, NeedsTwentyLevelsAndVariance) {
  std::vector<float> levels(30, 0.0f);
  for (int i = 0; i < 19; ++i) levels[i] = static_cast<float>(i + 1);
  std::vector<std::optional<uint64_t>> bases{0, 5, std::nullopt, 29};
  for (float z : zscore_finite(levels, bases, 30)) EXPECT_TRUE(std::isnan(z));
  levels[19] = 20.0f;  // now 20 levels 1..20: mean 10.5, variance 33.25
  auto z = zscore_finite(levels, bases, 30);
  EXPECT_FLOAT_EQ(z[0], static_cast<float>((1 - 10.5) / std::sqrt(33.25)));
  EXPECT_FLOAT_EQ(z[1], static_cast<float>((6 - 10.5) / std::sqrt(33.25)));
  EXPECT_TRUE(std::isnan(z[2]));
  EXPECT_TRUE(std::isnan(z[3]));  // a zero level
  auto limited = zscore_finite(levels, bases, 3);  // base 5 is past the read's bases
  EXPECT_TRUE(std::isnan(limited[1]));
  std::vector<float> flat(25, 2.0f);
  for (float v : zscore_finite(flat, bases, 30)) EXPECT_TRUE(std::isnan(v));
}

// The rules of a window as a caller names it, in the order they are checked.
TEST(WindowShape, RulesAndTheirOrder) {
  auto shape = [](int64_t left, int64_t right, std::string_view justify) -> std::string {
    auto s = window_shape(left, right, justify);
    if (!s) return s.error().message();
    return std::to_string(s->left) + "+" + std::to_string(s->right) + "/" +
           std::to_string(static_cast<int>(s->justify));
  };
  EXPECT_EQ(shape(0, 1, "start"), "0+1/0");
  EXPECT_EQ(shape(30, 20, "center"), "30+20/1");
  EXPECT_EQ(shape(5, 5, "end"), "5+5/2");
  EXPECT_EQ(shape(0, 1, "Start"), "base_justify must be start|center|end, got \"Start\"");
  EXPECT_EQ(shape(0, 1, "mid\"dle"), "base_justify must be start|center|end, got \"mid\\\"dle\"");
  // The justification is checked before the lengths.
  EXPECT_EQ(shape(-1, 0, ""), "base_justify must be start|center|end, got \"\"");
  EXPECT_EQ(shape(-1, 1, "start"), "left >= 0 and right > 0 required");
  EXPECT_EQ(shape(0, 0, "start"), "left >= 0 and right > 0 required");
  const int64_t max = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(shape(max, 1, "start"), fmt::format("left + right is too large for a window: {} + 1", max));
  EXPECT_EQ(shape(max / 4, 1, "start"), fmt::format("left + right is too large for a window: {} + 1", max / 4));
  EXPECT_EQ(shape(max / 4 - 1, 1, "start"), fmt::format("{}+1/0", max / 4 - 1));
}
