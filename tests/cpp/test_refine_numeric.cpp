/*
 * Checks the numeric building blocks of refinement from the bottom up: random draws, dwell
 * penalties, quantiles, line fits and the rescaling built on them. Expected values come either
 * from small cases worked by hand or from the records that refine_references() returns, so the
 * tests that use records stop at once when those are not loaded. The fits take points of a line y
 * = m x + c and return it inverted, as scale 1/m and shift -c/m, which is why many checks convert
 * back before comparing. Refusals are compared by their exact text, so rewording a message breaks
 * a test here. Each test builds its own inputs and generators and can run alone.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "core/signal/refine/chacha.hpp"
#include "core/signal/refine/dp_fill.hpp"
#include "core/signal/refine/fits.hpp"
#include "core/signal/refine/quantiles.hpp"
#include "core/signal/refine/rescale.hpp"
#include "refine_references.hpp"

namespace marrowfin {
namespace {

using marrowfin_test::as;
using marrowfin_test::num;
using marrowfin_test::refine_references;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Folds success and failure into one string, so a single EXPECT_EQ covers both: an unexpected
// success shows up as "<ok>", and a wrong refusal prints its own message.
std::string error_of(const auto& result) { return result ? std::string("<ok>") : result.error().message(); }

TEST(ChaCha, Rfc8439ZeroKeyBlocks) {
  const std::array<uint32_t, 8> zero{};
  // RFC 8439 A.1 test vector #1: 76b8e0ad a0f13d90 ...
  // Keystream bytes 76 b8 e0 ad a0 f1 3d 90 40 5d 6a e5 53 86 bd 28 ... b2 ee 65 86.
  const auto b20 = chacha_block(zero, 0, 0, 20);
  // Output words are little-endian: the keystream bytes 76 b8 e0 ad read as 0xade0b876. Comparing
  // words rather than bytes fixes the order in which a block hands out its values.
  EXPECT_EQ(b20[0], 0xade0b876u);
  EXPECT_EQ(b20[1], 0x903df1a0u);
  EXPECT_EQ(b20[2], 0xe56a5d40u);
  EXPECT_EQ(b20[3], 0x28bd8653u);
  // Index 15 is the last word of the 64-byte block, so a fault that spares the first row of the
  // state still shows.
  EXPECT_EQ(b20[15], 0x8665eeb2u);
  // Twelve rounds: keystream bytes 9b f4 9a 6a 07 55 f9 53 ...
  const auto b12 = chacha_block(zero, 0, 0, 12);
  EXPECT_EQ(b12[0], 0x6a9af49bu);
  EXPECT_EQ(b12[1], 0x53f95507u);
}

TEST(ChaCha, SeededReservoirMatchesPythonModel) {
  const auto& refs = refine_references();
  ASSERT_TRUE(refs.loaded) << "run tests/cpp/gen_fixtures.py first";
  for (const auto& rec : refs["reservoir"]) {
    // A record holds the seed, the two size arguments, then the expected sample from index 3 on.
    // The generator is made afresh for each record, so the draws of one case cannot shift the
    // next. The comparison covers the order of the sample as well as its members.
    ChaCha12 rng = ChaCha12::seeded(num<uint64_t>(rec[0]));
    const auto got = reservoir_sample(num<size_t>(rec[1]), num<size_t>(rec[2]), rng);
    EXPECT_EQ(got, as<size_t>(rec, 3)) << "seed " << rec[0];
  }
}

TEST(ChaCha, UniformDrawStaysInRange) {
  ChaCha12 rng = ChaCha12::seeded(3);
  // The bounds sit where a draw is likeliest to go wrong: 1 leaves 0 as the only valid result,
  // 2^32 - 1 and 2^32 lie on both sides of the 32-bit limit, and 2^63 + 5 is just over half the
  // 64-bit range.
  for (uint64_t k : {1ull, 2ull, 3ull, 1000ull, (1ull << 32) - 1, 1ull << 32, (1ull << 63) + 5}) {
    for (int i = 0; i < 200; ++i) EXPECT_LT(uniform_below(rng, k), k);
  }
}

TEST(DwellPenalty, TableMatchesLibmLogf) {
  const auto& refs = refine_references();
  ASSERT_TRUE(refs.loaded);
  for (const auto& rec : refs["penalty"]) {
    const auto table = dwell_penalty_table(DwellPenalty{num<float>(rec[0]), num<float>(rec[1])});
    const auto expect = as<float>(rec, 2);
    // Equality is exact, with no tolerance: a logarithm that rounds differently in the last bit
    // fails here.
    for (size_t i = 0; i < 256; ++i) EXPECT_EQ(table[i], expect[i]) << "row " << i;
  }
}

TEST(DwellPenalty, DwellCount) {
  // The count stays between 4 and 256, the length of the penalty table. 9.5 falls between the
  // limits and gives 10, while 2, a negative target and NaN all give 4. Limits have to be applied
  // before the conversion to an integer, because converting NaN, -3 or 1e30 to an unsigned type is
  // undefined in C++.
  EXPECT_EQ(penalised_dwells(9.5f), 10u);
  EXPECT_EQ(penalised_dwells(2.0f), 4u);
  EXPECT_EQ(penalised_dwells(-3.0f), 4u);
  EXPECT_EQ(penalised_dwells(kNaN), 4u);
  EXPECT_EQ(penalised_dwells(1e30f), 256u);
}

TEST(Quantiles, EdgeCases) {
  const std::vector<float> five{1, 2, 3, 4, 5}, four{1, 2, 3, 4};
  // The position is q (n - 1). For five values 0.25 * 4 = 1 lands on the element 2; for four
  // values 0.25 * 3 = 0.75 lies between 1 and 2 and gives 1.75.
  EXPECT_EQ(*quantile_linear(five, 0.25f), 2.0f);
  EXPECT_EQ(*quantile_linear(four, 0.25f), 1.75f);
  EXPECT_EQ(error_of(quantile_linear(five, 1.5f)), "invalid quantile value: 1.5");
  // NaN compares false with everything, so a check written as q < 0 or q > 1 would let it through;
  // this case holds the check to a form that refuses it.
  EXPECT_EQ(error_of(quantile_linear(five, kNaN)), "invalid quantile value: nan");
  EXPECT_EQ(error_of(compute_quantiles({}, std::vector<float>{0.5f})), "empty data for quantile calculation");
  EXPECT_EQ(error_of(compute_quantiles(five, {})), "empty quantiles vector");
  // Total order: -0.0 sorts before +0.0, NaN last.
  const std::vector<float> mixed{kNaN, 0.0f, -0.0f, 1.0f};
  auto q = compute_quantiles(mixed, std::vector<float>{0.0f, 1.0f / 3.0f});
  ASSERT_TRUE(q);
  // The sign bit is tested because -0.0 == 0.0 is true and EXPECT_EQ could not tell them apart.
  // The second quantile sits at position 1/3 * 3 = 1, the +0.0, and must not pick up any of the
  // 1.0 after it.
  EXPECT_TRUE(std::signbit((*q)[0]));
  EXPECT_EQ((*q)[1], 0.0f);
}

TEST(Quantiles, MatchNumpyLinear) {
  const auto& refs = refine_references();
  ASSERT_TRUE(refs.loaded);
  const auto& data = refs["quantile_data"];
  // With no records the loop below would run zero times and the test would pass without checking
  // anything.
  ASSERT_FALSE(data.empty());
  for (size_t c = 0; c < data.size(); ++c) {
    const auto values = as<float>(data[c]);
    const auto qs = as<float>(refs["quantile_qs"][c]);
    const auto expect = as<double>(refs["quantile_expect"][c]);
    auto got = compute_quantiles(values, qs);
    ASSERT_TRUE(got);
    // The tolerance is 1e-5 near zero and grows with the expected value, to about 0.01 at 1000,
    // since float results cannot hold a fixed absolute error at every size.
    for (size_t i = 0; i < qs.size(); ++i)
      EXPECT_NEAR((*got)[i], expect[i], 1e-5 * (1 + std::fabs(expect[i])));
  }
}

TEST(Fits, LeastSquaresEdgeCases) {
  const std::vector<float> x{0, 1, 2, 3, 4};
  std::vector<float> y;
  for (float v : x) y.push_back(2 * v + 1);
  auto p = least_squares(x, y, ScaleShift{});
  ASSERT_TRUE(p);
  // The line y = 2x + 1 comes back as x = 0.5 y - 0.5.
  EXPECT_FLOAT_EQ(p->scale, 0.5f);
  EXPECT_FLOAT_EQ(p->shift, -0.5f);
  // The initialiser order is shift, then scale: this is shift 0.3 and scale 2. Both fits below
  // must hand these values back, the first because a constant x has no slope, the second because
  // the slope is -1.
  const ScaleShift start{0.3f, 2.0f};
  const std::vector<float> flat(5, 7.0f), neg{0, -1, -2, -3, -4};
  EXPECT_EQ(least_squares(flat, y, start)->scale, 2.0f);
  EXPECT_EQ(least_squares(x, neg, start)->shift, 0.3f);
  EXPECT_EQ(error_of(least_squares(x, std::vector<float>{1, 2}, start)),
            "least_squares: length mismatch 5 vs 2");
}

TEST(Fits, TheilSenEdgeCases) {
  const std::vector<float> same_x(6, 3.0f), y{1, 2, 3, 4, 5, 6};
  // The refusal is for points of which no two differ in x, which includes having no points. A
  // constant y over varying x gives real slopes of 0 and succeeds.
  EXPECT_EQ(error_of(theil_sen(same_x, y, 0, std::nullopt, ScaleShift{})), "theil_sen: all slopes are zero");
  EXPECT_EQ(error_of(theil_sen({}, {}, 0, std::nullopt, ScaleShift{})), "theil_sen: all slopes are zero");
  EXPECT_EQ(error_of(theil_sen(y, same_x, 0, std::nullopt, ScaleShift{})), "<ok>");  // slope 0: unchanged
  EXPECT_EQ(error_of(theil_sen(y, std::vector<float>{1}, 0, std::nullopt, ScaleShift{})),
            "theil_sen: length mismatch 6 vs 1");
}

TEST(Fits, SeededTheilSenIsReproducibleAndUnseededSamples) {
  std::vector<float> x(1000), y(1000);
  for (size_t i = 0; i < x.size(); ++i) {
    x[i] = std::sin(static_cast<float>(i) * 0.37f) * 3.0f;
    y[i] = 1.5f * x[i] + 0.2f + std::cos(static_cast<float>(i) * 1.3f) * 0.4f;
  }
  // 200 is below the 1000 points, so a sample is drawn, and the shared seed 99 makes both calls
  // draw the same one; only then can the results be compared exactly.
  const auto a = theil_sen(x, y, 200, 99, ScaleShift{});
  const auto b = theil_sen(x, y, 200, 99, ScaleShift{});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->scale, b->scale);
  EXPECT_EQ(a->shift, b->shift);
  // All pairs when max_points is 0 or not below n: no draw, same as all pairs.
  const auto all = theil_sen(std::span(x).first(150), std::span(y).first(150), 0, std::nullopt, ScaleShift{});
  const auto capped =
      theil_sen(std::span(x).first(150), std::span(y).first(150), 150, std::nullopt, ScaleShift{});
  EXPECT_EQ(all->scale, capped->scale);
  // Without a seed the sample comes from the thread's generator: still a fit.
  const auto unseeded = theil_sen(x, y, 200, std::nullopt, ScaleShift{});
  ASSERT_TRUE(unseeded);
  // The sample differs from run to run, so only closeness to the true 1 / 1.5 can be asked for.
  EXPECT_NEAR(unseeded->scale, 1 / 1.5f, 0.05f);
}

TEST(Fits, LeastSquaresWithDriftEdgeCases) {
  const std::vector<float> two{1, 2};
  EXPECT_EQ(error_of(least_squares_with_drift(two, two, two, RescaleParams{})),
            "least_squares_with_drift: need at least 3 points");
  // These points are also too few, so the message shows that lengths are checked before the count.
  EXPECT_EQ(error_of(least_squares_with_drift(two, std::vector<float>{1, 2, 3}, two, RescaleParams{})),
            "least_squares_with_drift: length mismatch");
  const std::vector<float> three{1, 2, 3};
  EXPECT_EQ(error_of(theil_sen_with_drift(two, three, two, 0, std::nullopt, RescaleParams{})),
            "theil_sen_with_drift: length mismatch");
  EXPECT_EQ(error_of(theil_sen_with_drift({}, {}, {}, 0, std::nullopt, RescaleParams{})),
            "theil_sen: all slopes are zero");
  // t proportional to x: singular, the plain fit is used and drift kept.
  const std::vector<float> x{0, 1, 2, 3, 4}, t{0, 10, 20, 30, 40}, y{1, 3, 5, 7, 9};
  // Here t = 10 x, so slope and drift cannot be told apart. The starting drift, third in the
  // initialiser, must come back unchanged while y = 2x + 1 gives the usual 0.5 and -0.5.
  auto p = least_squares_with_drift(x, t, y, RescaleParams{0.0f, 1.0f, 0.25f});
  ASSERT_TRUE(p);
  EXPECT_FLOAT_EQ(p->scale, 0.5f);
  EXPECT_FLOAT_EQ(p->shift, -0.5f);
  EXPECT_EQ(p->drift, 0.25f);
}

TEST(Fits, MatchNumpyAndScipy) {
  const auto& refs = refine_references();
  ASSERT_TRUE(refs.loaded);
  const auto& xs = refs["fit_x"];
  ASSERT_FALSE(xs.empty());
  for (size_t c = 0; c < xs.size(); ++c) {
    const auto x = as<float>(xs[c]), t = as<float>(refs["fit_t"][c]), y = as<float>(refs["fit_y"][c]);
    const auto poly = as<double>(refs["fit_polyfit"][c]);
    auto ls = least_squares(x, y, ScaleShift{});
    ASSERT_TRUE(ls);
    EXPECT_NEAR(1 / ls->scale, poly[0], 1e-4);
    EXPECT_NEAR(-ls->shift / ls->scale, poly[1], 1e-4);
    const auto ts = as<double>(refs["fit_theilsen"][c]);
    auto th = theil_sen(x, y, 0, std::nullopt, ScaleShift{});
    ASSERT_TRUE(th);
    EXPECT_NEAR(1 / th->scale, ts[0], 1e-4);
    EXPECT_NEAR(-th->shift / th->scale, ts[1], 1e-4);
    const auto lq = as<double>(refs["fit_lstsq"][c]);
    auto ld = least_squares_with_drift(x, t, y, RescaleParams{});
    ASSERT_TRUE(ld);
    const double k = ld->scale;
    // The reference coefficients are ordered intercept, slope, drift. Drift is converted like
    // shift, by negating it and dividing by the scale.
    EXPECT_NEAR(1 / k, lq[1], 1e-3);
    EXPECT_NEAR(-ld->shift / k, lq[0], 1e-3);
    EXPECT_NEAR(-ld->drift / k, lq[2], 1e-6);
  }
}

TEST(Rescale, BaseMidpointValues) {
  const std::vector<uint64_t> map{0, 4, 10};
  const std::vector<float> signal{10, 11, 12, 13, 14, 15};
  // Base 0 has its midpoint at sample 2, value 12. Base 1 has its midpoint at 7, past the six
  // samples, and is left out rather than read. The next call gives (12 - 2) / 2 = 5, and clipping
  // base 0 leaves nothing.
  EXPECT_EQ(base_midpoint_values(map, signal, 0, 1, 0, 5), std::vector<float>{12});
  EXPECT_EQ(base_midpoint_values(map, signal, 2, 2, 0, 5), std::vector<float>{5});
  EXPECT_TRUE(base_midpoint_values(map, signal, 0, 1, 1, 5).empty());
  const std::vector<uint64_t> huge{UINT64_MAX - 1, UINT64_MAX};
  // The sum of these boundaries does not fit in 64 bits, and their midpoint is far outside the
  // signal.
  EXPECT_TRUE(base_midpoint_values(huge, signal, 0, 1, 0, 5).empty());
}

// The rough fit by its definition: quantiles of the base midpoints' samples
// against the levels' quantiles, `clip` bases left out at each end.
ScaleShift rough_fit_by_definition(std::span<const float> signal, std::span<const uint64_t> map,
                                   std::span<const float> levels, size_t clip, const RefineSettings& s) {
  // Needs at least 2 * clip levels, or the unsigned subtraction wraps round.
  const size_t keep = levels.size() - 2 * clip;
  const auto values = base_midpoint_values(map, signal, 0.0f, 1.0f, clip, keep);
  const auto qs_signal = compute_quantiles(values, s.rough_quantiles);
  const auto qs_levels = compute_quantiles(levels.subspan(clip, keep), s.rough_quantiles);
  EXPECT_TRUE(qs_signal && qs_levels);
  const auto fit = least_squares(*qs_signal, *qs_levels, ScaleShift{});
  EXPECT_TRUE(fit);
  return *fit;
}

// The rough fit clips 10 bases at each end only where at least two values
// are left: 21 bases fit all of them, as 20 do, rather than a single value
// whose slope fails the floor (scale 1, shift 0 kept silently). Every other
// length keeps the fit it had.
TEST(Rescale, RoughClipLeavesAtLeastTwoValues) {
  RefineSettings s = RefineSettings::move_table_refinement(5, 2, std::nullopt);
  constexpr size_t kBases = 23;
  std::vector<float> levels(kBases), signal(kBases * 10);
  std::vector<uint64_t> map(kBases + 1);
  // The signal is 2 level + 1 with a per-base offset, so that clipped and
  // unclipped fits differ.
  for (size_t i = 0; i < kBases; ++i) levels[i] = static_cast<float>((i * 7) % 11);
  for (size_t i = 0; i < signal.size(); ++i)
    signal[i] = levels[i / 10] * 2.0f + 1.0f + static_cast<float>((i / 10) % 3) * 0.25f;
  for (size_t i = 0; i < map.size(); ++i) map[i] = i * 10;
  // With 22 bases, clipping leaves bases 10 and 11: levels 4 and 0, samples 9.25 and 1.5, so the
  // scale is 7.75 / 4 = 1.9375. Clipping 21 bases would leave base 10 alone.
  for (const auto& [n, clip] : {std::pair<size_t, size_t>{20, 0}, {21, 0}, {22, 10}, {23, 10}}) {
    const auto m = std::span<const uint64_t>(map).first(n + 1);
    const auto l = std::span<const float>(levels).first(n);
    const auto fit = rough_rescale(signal, m, l, s);
    ASSERT_TRUE(fit) << n;
    const ScaleShift expect = rough_fit_by_definition(signal, m, l, clip, s);
    EXPECT_EQ(std::bit_cast<uint32_t>(fit->scale), std::bit_cast<uint32_t>(expect.scale)) << n << " bases";
    EXPECT_EQ(std::bit_cast<uint32_t>(fit->shift), std::bit_cast<uint32_t>(expect.shift)) << n << " bases";
    EXPECT_NEAR(fit->scale, 2.0f, 0.2f) << n << " bases";
  }
  // Without offsets the line signal = 2 level + 1 is exact.
  for (size_t i = 0; i < signal.size(); ++i) signal[i] = levels[i / 10] * 2.0f + 1.0f;
  for (size_t n : {20u, 21u}) {
    const auto m = std::span<const uint64_t>(map).first(n + 1);
    const auto l = std::span<const float>(levels).first(n);
    auto ls = rough_rescale(signal, m, l, s);
    ASSERT_TRUE(ls);
    EXPECT_FLOAT_EQ(ls->scale, 2.0f);
    EXPECT_NEAR(ls->shift, 1.0f, 1e-5f);
    s.rough_mode = RoughMode::theil_sen;
    auto ts = rough_rescale(signal, m, l, s);
    // The settings are reused by the next length and by the checks after the loop, so the mode is
    // put back.
    s.rough_mode = RoughMode::least_squares;
    ASSERT_TRUE(ts);
    EXPECT_NEAR(ts->scale, 2.0f, 1e-5f);
    EXPECT_NEAR(ts->shift, 1.0f, 1e-5f);
  }
  EXPECT_EQ(error_of(rough_rescale(signal, {}, levels, s)), "empty data for quantile calculation");
  s.rough_source = RoughSource::raw_samples;
  EXPECT_EQ(error_of(rough_rescale(signal, {}, levels, s)), "empty seq_to_signal_map");
}

TEST(Rescale, ErrorsBelowTheMinimumCounts) {
  InterPassRescale s;
  const std::vector<float> signal(100, 1.0f), levels(9, 0.0f);
  std::vector<uint64_t> map(10);
  for (size_t i = 0; i < map.size(); ++i) map[i] = i * 10;
  EXPECT_EQ(error_of(rescale(signal, map, levels, s, RescaleParams{})),
            "rescale: too few bases (9) for min_filtered (10)");
  // Four bases are also below min_filtered, so the length check must come first.
  EXPECT_EQ(error_of(rescale(signal, std::span(map).first(5), levels, s, RescaleParams{})),
            "rescale: levels length 9 != map_len - 1 (4)");
  // From here each change of settings gets past one check to reach the next.
  s.min_filtered = 2;
  EXPECT_EQ(error_of(rescale(signal, map, levels, s, RescaleParams{})),
            "rescale: too few bases (9) for truncation (10)");
  // Truncation takes bases from both ends: 9 - 2 * 3 = 3, one short of the 4 required. With a
  // truncation of 1 below, seven remain and the filter itself is reached.
  s.truncation = 3;
  s.min_filtered = 4;
  EXPECT_EQ(error_of(rescale(signal, map, levels, s, RescaleParams{})),
            "rescale: too few bases after truncation (3) for min_filtered (4)");
  s.truncation = 1;
  s.min_filtered = 2;
  EXPECT_EQ(error_of(rescale(signal, map, levels, s, RescaleParams{})),
            "rescale: too few bases passed filtering (0) for min_filtered (2)");
}

}  // namespace
}  // namespace marrowfin
