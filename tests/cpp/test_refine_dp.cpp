#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <tuple>
#include <vector>

#include "core/signal/refine/bands.hpp"
#include "core/signal/refine/cost_range.hpp"
#include "core/signal/refine/dp_backend.hpp"
#include "core/signal/refine/dp_fill.hpp"
#include "core/signal/refine/dp_kernels.hpp"
#include "core/signal/refine/refine.hpp"
#include "core/signal/refine/rescale.hpp"
#include "core/signal/refine/traceback.hpp"
#include "core/util/cpu_features.hpp"
#include "alloc_probe.hpp"
#include "refine_references.hpp"
#include "refine_synthetic.hpp"

namespace marrowfin {
namespace {

using marrowfin_test::as;
using marrowfin_test::mean_abs_error;
using marrowfin_test::num;
using marrowfin_test::refine_references;
using marrowfin_test::perturbed;
using marrowfin_test::stride_grid;
using marrowfin_test::synthetic_read;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::string error_of(const auto& result) { return result ? std::string("<ok>") : result.error().message(); }

TEST(Band, BeforeWidening) {
  const std::vector<uint64_t> rel{0, 3, 6, 9};
  auto band = unwidened_band(rel, 3, 1);
  ASSERT_TRUE(band);
  EXPECT_EQ(band->start, (std::vector<uint64_t>{0, 0, 3}));
  EXPECT_EQ(band->end, (std::vector<uint64_t>{6, 9, 9}));
  // Base 1 owns no sample: the band still builds.
  const std::vector<uint64_t> empty_base{0, 3, 3, 6};
  band = unwidened_band(empty_base, 3, 1);
  ASSERT_TRUE(band);
  EXPECT_EQ(band->start, (std::vector<uint64_t>{0, 0, 3}));
  EXPECT_EQ(band->end, (std::vector<uint64_t>{3, 6, 6}));
  // Bases 0-2 own no samples, more than half_bandwidth: base 3's samples may
  // still go to any of them, so base 0 can take sample 0.
  const std::vector<uint64_t> empty_start{0, 0, 0, 0, 5, 10};
  band = unwidened_band(empty_start, 5, 1);
  ASSERT_TRUE(band);
  EXPECT_EQ(band->start, (std::vector<uint64_t>{0, 0, 0, 0, 0}));
  EXPECT_EQ(band->end, (std::vector<uint64_t>{5, 5, 5, 10, 10}));
}

TEST(Band, WideningAndChecks) {
  const std::vector<uint64_t> rel{0, 3, 6, 9};
  auto band = fixed_band(rel, 3, 1, 2);
  ASSERT_TRUE(band);
  EXPECT_EQ(band->start, (std::vector<uint64_t>{0, 1, 3}));
  EXPECT_EQ(band->end, (std::vector<uint64_t>{6, 8, 9}));
  EXPECT_EQ(error_of(fixed_band(rel, 3, 0, 2)), "half_bandwidth must be > 0");
  EXPECT_EQ(error_of(fixed_band(rel, 4, 0, 2)), "map length 4 != seq_len + 1 (5)");
  // More bases than samples cannot be placed.
  const std::vector<uint64_t> crowded{0, 1, 1, 1, 1, 2};
  EXPECT_NE(error_of(fixed_band(crowded, 5, 1, 2)).find("zero-length region"), std::string::npos);
}

TEST(DpFill, PlainTieTakesTheDiagonal) {
  // prev = {0, 0}, shift 1, errors {0, 0}: row 1 has g = prev[1] + 0 = 0 and
  // h = cost[0] + 0 = 0.
  const std::vector<float> prev{0.0f, 0.0f}, err{0.0f, 0.0f};
  float cost[2];
  int32_t run[2];
  fill_dp_column_scalar(cost, run, 2, prev.data(), 2, err.data(), 1);
  EXPECT_EQ(run[0], 0);
  EXPECT_EQ(run[1], 0);
  // Shift 0: the previous base's band starts where this one does, so no
  // path reaches row 0; row 1 takes its diagonal however costly it is.
  const std::vector<float> costly_prev{1000.0f, 0.0f};
  fill_dp_column_scalar(cost, run, 2, costly_prev.data(), 2, err.data(), 0);
  EXPECT_EQ(cost[0], kInf);
  EXPECT_EQ(run[0], -1);
  EXPECT_EQ(cost[1], 1000.0f);
  EXPECT_EQ(run[1], 0);
}

// Past the diagonal's reach a row can only go on, even from a row that no
// path reaches: its run never names a predecessor outside the previous column.
TEST(DpFill, PlainRowsPastTheDiagonalGoOn) {
  const std::vector<float> prev{kInf, kInf}, err{0.0f, 0.0f, 0.0f, 0.0f};
  float cost[4];
  int32_t run[4];
  fill_dp_column_scalar(cost, run, 4, prev.data(), 2, err.data(), 1);  // diagonal rows 0 and 1
  EXPECT_EQ(std::vector<int32_t>(run, run + 4), (std::vector<int32_t>{0, 0, 1, 2}));
}

// A target of 20 makes a one-sample dwell cost 180.5: every candidate of
// every row costs more than the previous column's last cost + 100, and each
// row still takes its cheapest real candidate (the longest dwell from row 0),
// never a start at the band start without paying for the samples between.
TEST(DpFill, CostlyCandidatesBeatTheBandStart) {
  const DwellPenalty penalty{20.0f, 0.5f};
  const auto pen = dwell_penalty_table(penalty);
  for (bool avx512 : {false, cpu_features().avx512f}) {
    std::vector<float> prev(6, 0.0f), cost(6);
    std::vector<int32_t> run(6);
    DpState state(penalty, 6, ContinuationRule::no_candidate, avx512);
    const std::vector<float> samples(6, 1.0f);
    state.fill_column(cost, run, prev, 1.0f, samples, 2);  // squared errors 0
    for (size_t r = 0; r < 6; ++r) {
      EXPECT_EQ(run[r], static_cast<int32_t>(r)) << "row " << r;
      EXPECT_EQ(cost[r], pen[r]) << "row " << r;
    }
  }
}

// The penalised fill against an independent float32 model of its rule
// (refine_references.py), bit for bit, with both candidate kernels.
TEST(DpFill, PenalisedColumnsMatchTheModel) {
  const auto& refs = refine_references();
  ASSERT_TRUE(refs.loaded);
  const auto& params = refs["dp_column"];
  ASSERT_EQ(params.size(), 160u);
  for (size_t k = 0; k < params.size(); ++k) {
    const auto& p = params[k];
    const DwellPenalty penalty{num<float>(p[0]), num<float>(p[1])};
    const auto shift = num<size_t>(p[2]);
    const auto level = num<float>(p[3]);
    const auto prev = as<float>(refs["dp_prev"][k]);
    const auto samples = as<float>(refs["dp_samples"][k]);
    const auto expect_cost = as<float>(refs["dp_cost"][k]);
    const auto expect_run = as<int32_t>(refs["dp_run"][k]);
    for (bool avx512 : {false, cpu_features().avx512f}) {
      std::vector<float> cost(samples.size());
      std::vector<int32_t> run(samples.size());
      DpState state(penalty, samples.size(), ContinuationRule::no_candidate, avx512);
      state.fill_column(cost, run, prev, level, samples, shift);
      for (size_t r = 0; r < samples.size(); ++r) {
        ASSERT_EQ(std::bit_cast<uint32_t>(cost[r]), std::bit_cast<uint32_t>(expect_cost[r]))
            << "case " << k << " row " << r << ": " << cost[r] << " vs " << expect_cost[r];
        ASSERT_EQ(run[r], expect_run[r]) << "case " << k << " row " << r;
      }
    }
  }
}

// One penalised column whose rows can all start a new base cheaply except
// for costs far above 100 carried in from the previous column.
struct PenalisedColumn {
  std::vector<float> cost, prev;
  std::vector<int32_t> run;
};

PenalisedColumn fill_one(ContinuationRule rule, float prev_level, bool avx512 = false) {
  PenalisedColumn c{std::vector<float>(6), std::vector<float>(6, prev_level), std::vector<int32_t>(6)};
  c.prev[5] = prev_level;
  DpState state(DwellPenalty{3.0f, 0.5f}, 6, rule, avx512);
  const std::vector<float> samples{1, 1, 1, 1, 1, 1};
  state.fill_column(c.cost, c.run, c.prev, 1.0f, samples, 2);
  return c;
}

TEST(DpFill, ContinuationRules) {
  // Cumulative costs of 500: the rule that continues only rows without a
  // candidate starts bases as the costs say...
  const auto mended = fill_one(ContinuationRule::no_candidate, 500.0f);
  EXPECT_EQ(mended.run[1], 1);  // a dwell of two samples ends at row 1
  EXPECT_LT(mended.cost[1], 600.0f);
  // ...while the absolute rule continues every row past row 0.
  const auto written = fill_one(ContinuationRule::absolute_threshold, 500.0f);
  for (size_t r = 1; r < 6; ++r) EXPECT_EQ(written.run[r], written.run[r - 1] + 1);
  // Below 100 the two rules agree.
  const auto low_a = fill_one(ContinuationRule::no_candidate, 5.0f);
  const auto low_b = fill_one(ContinuationRule::absolute_threshold, 5.0f);
  EXPECT_EQ(low_a.run, low_b.run);
  EXPECT_EQ(low_a.cost, low_b.cost);
}

TEST(DpFill, RowsReachedOnlyThroughThePreviousLastRowGoOn) {
  // Previous column all +inf except its last row: every row's only candidate
  // of finite cost is the dwell that begins at row 0, after that last row.
  std::vector<float> prev(4, kInf), cost(4);
  prev[3] = 0.0f;
  std::vector<int32_t> run(4);
  DpState state(DwellPenalty{2.0f, 0.5f}, 4, ContinuationRule::no_candidate, false);
  const std::vector<float> samples{0, 0, 0, 0};
  state.fill_column(cost, run, prev, 0.0f, samples, 4);  // shift 4: row r reaches prev row r + 3 - j
  EXPECT_EQ(run[0], 0);                                 // dwell 1 from prev row 3
  EXPECT_EQ(run[1], run[0] + 1);
  EXPECT_EQ(run[3], run[2] + 1);
}

TEST(DpKernels, Avx512MatchesPortableBitForBit) {
  if (!cpu_features().avx512f) GTEST_SKIP() << "no AVX-512F";
  std::mt19937 rng(18);
  std::uniform_real_distribution<float> cost(0.0f, 50.0f);
  std::uniform_real_distribution<double> err(0.0, 4.0);
  for (size_t dwells : {4u, 10u, 256u}) {
    for (size_t rows : {1u, 3u, 15u, 16u, 17u, 31u, 32u, 33u, 47u, 48u, 63u, 64u, 65u, 120u, 300u}) {
      for (int trial = 0; trial < 4; ++trial) {
        const size_t prev_rows = 1 + rng() % (rows + 40);
        const size_t shift = rng() % (prev_rows + 1);
        std::vector<float> prev(prev_rows), pen(dwells);
        for (auto& v : prev) v = cost(rng);
        if (trial == 1) prev[rng() % prev_rows] = kInf;
        if (trial == 2) prev[rng() % prev_rows] = kNaN;
        for (auto& v : pen) v = cost(rng) * 0.1f;
        std::vector<double> prefix(rows + 1, 0.0);
        for (size_t k = 0; k < rows; ++k) prefix[k + 1] = prefix[k] + static_cast<float>(err(rng));
        // Rows start with no candidate (+inf), as the fill seeds them, or
        // with a finite starting cost.
        std::vector<float> best_a(rows, trial % 2 ? prev.back() + 100.0f : kInf), best_b = best_a;
        std::vector<int32_t> dwell_a(rows, -1), dwell_b = dwell_a;
        dp::CandidateArgs a{prefix.data(), prev.data(), prev_rows, pen.data(), dwells, rows, shift,
                            best_a.data(), dwell_a.data()};
        dp::CandidateArgs b = a;
        b.best = best_b.data();
        b.dwell = dwell_b.data();
        dp::score_candidates_portable(a);
        dp::score_candidates_avx512(b);
        for (size_t r = 0; r < rows; ++r) {
          ASSERT_EQ(std::bit_cast<uint32_t>(best_a[r]), std::bit_cast<uint32_t>(best_b[r]))
              << "D " << dwells << " rows " << rows << " P " << prev_rows << " a " << shift << " row " << r;
          ASSERT_EQ(dwell_a[r], dwell_b[r]) << "row " << r;
        }
      }
    }
  }
}

// Feasibility: with band starts strictly increasing (any band_min_step of 1
// or more) every run value the fill writes names a start row whose
// predecessor lies in the previous column, so the traceback finds a path
// through every band, whatever the costs: penalties far above 100, costs of
// +inf or NaN from unreachable rows or spoilt samples, either rule.
TEST(Refine, EveryWidenedBandHasAPath) {
  std::mt19937 rng(4242);
  std::normal_distribution<float> g(0.0f, 1.0f);
  int passes = 0;
  for (int trial = 0; trial < 1000; ++trial) {
    const size_t n = 1 + rng() % 60;
    const uint64_t samples = n + rng() % (12 * n);
    std::vector<uint64_t> rel(n + 1);
    for (auto& b : rel) b = rng() % (samples + 1);
    std::sort(rel.begin(), rel.end());
    rel.front() = 0;
    rel.back() = samples;
    auto band = fixed_band(rel, n, 1 + rng() % 8, 1 + rng() % 3);
    if (!band) continue;
    for (size_t i = 1; i < n; ++i) ASSERT_LT(band->start[i - 1], band->start[i]) << "trial " << trial;
    std::vector<float> y(samples), levels(n);
    for (auto& v : y) v = g(rng);
    for (auto& v : levels) v = g(rng);
    // Spoilt samples: NaN, or a squared error of +inf.
    for (size_t k = trial % 3 == 0 ? 0 : 1 + rng() % (samples / 4 + 1); k > 0; --k)
      y[rng() % samples] = trial % 3 == 1 ? kNaN : 1e30f;
    std::optional<DwellPenalty> penalty;
    // Targets up to 600 samples, weights from 1/16 to 512.
    if (trial % 4 != 0) {
      const float target = 0.5f + static_cast<float>(rng() % 600);
      penalty = DwellPenalty{target, std::ldexp(1.0f, static_cast<int>(rng() % 14) - 4)};
    }
    const auto rule = trial % 5 == 0 ? ContinuationRule::absolute_threshold : ContinuationRule::no_candidate;
    auto b = refine_pass(*band, y, levels, penalty, rule);
    ASSERT_TRUE(b) << "trial " << trial << ": " << b.error().message();
    ASSERT_EQ(b->size(), n + 1);
    EXPECT_EQ(b->front(), 0u);
    EXPECT_EQ(b->back(), samples);
    for (size_t i = 0; i < n; ++i) {
      ASSERT_LT((*b)[i], (*b)[i + 1]) << "trial " << trial << " base " << i;
      ASSERT_GE((*b)[i], band->start[i]) << "trial " << trial << " base " << i;
      ASSERT_LE((*b)[i + 1], band->end[i]) << "trial " << trial << " base " << i;
    }
    ++passes;
  }
  EXPECT_GT(passes, 500);
}

// Each refusal names the change that helps: below the target the penalty
// w (T - x)^2 falls with a smaller target or weight; a target so small that
// x / T overflows needs a larger one; from the target on, w ln(x / T + 1)
// needs a smaller weight. A weight of 0 prices nothing and overflows nothing.
TEST(CostRange, PenaltiesThatCouldOverflowAreRefusedWithTheRightAdvice) {
  struct Case {
    DwellPenalty penalty;
    bool target_given;
    const char* advice;  // nullptr: accepted
  };
  const Case cases[] = {
      {{2.0f, 0.5f}, false, nullptr},
      {{20.0f, 1e30f}, true, nullptr},  // a strong prior, no overflow
      {{1e-39f, 0.0f}, true, nullptr},
      {{1e-45f, 0.0f}, true, nullptr},
      {{1e20f, 0.0f}, true, nullptr},
      {{1e-39f, 0.5f}, true, "give a larger dwell_target"},
      {{1e-45f, 1e-30f}, true, "give a larger dwell_target"},
      {{20.0f, 1e35f}, true, "give a smaller dwell_target or dwell_weight"},
      {{1e20f, 0.5f}, true, "give a smaller dwell_target or dwell_weight"},
      {{0.5f, 1e36f}, true, "give a smaller dwell_weight"},
      {{2.0f, 1e37f}, false, "give a smaller dwell_weight"},
  };
  for (const Case& c : cases) {
    const auto checked = check_penalty_range(c.penalty, c.target_given, 300, 3000);
    const std::string what = fmt::format("target {} weight {}", c.penalty.target, c.penalty.weight);
    if (!c.advice) {
      EXPECT_TRUE(checked) << what << ": " << error_of(checked);
      continue;
    }
    const std::string message = error_of(checked);
    EXPECT_TRUE(message.ends_with(c.advice)) << what << ": " << message;
  }
  EXPECT_EQ(error_of(check_penalty_range({20.0f, 1e35f}, true, 300, 3000)),
            "dwell_target 20 with dwell_weight 1e+35 makes dwell penalties that overflow float32 over 300 "
            "bases; give a smaller dwell_target or dwell_weight");
  EXPECT_EQ(error_of(check_penalty_range({2.0f, 1e37f}, false, 300, 3000)),
            "dwell_weight 1e+37 with the per-read dwell target 2 makes dwell penalties that overflow float32 "
            "over 300 bases; give a smaller dwell_weight");
  EXPECT_EQ(dwell_penalty_table({1e-39f, 0.0f}), (std::array<float, 256>{}));
}

TEST(CostRange, ErrorsThatCouldOverflowAreRefused) {

  const std::vector<float> levels{-1.0f, 1.0f};
  std::vector<float> y(1000, 0.5f);
  EXPECT_TRUE(check_error_range(y, 0, levels));
  y[7] = 1e19f;  // a squared error of 1e38 fits in half of float32's range
  EXPECT_TRUE(check_error_range(y, 0, levels));
  y[7] = 2e19f;
  EXPECT_EQ(error_of(check_error_range(y, 100, levels)),
            "the signal, brought to the scale of expected_levels (-1 to 1), reaches 2e+19 at signal[107]: "
            "its squared differences from the levels over 1000 samples could overflow float32; give a "
            "normalised signal and levels on its scale");
  y[7] = 0.5f;
  y[9] = kNaN;
  EXPECT_NE(error_of(check_error_range(y, 0, levels)).find("reaches nan at signal[9]"), std::string::npos);
}

TEST(Traceback, TwoBases) {
  // Base 0: samples [0, 4), base 1: [1, 6); base 1's last row (sample 5,
  // row 4) says 2 samples of base 1 precede it: b_1 = 5 - 2 = 3.
  SequenceBand band{{0, 1}, {4, 6}};
  const std::vector<size_t> offsets{0, 4, 9};
  std::vector<int32_t> runs(9, 0);
  runs[4 + 4] = 2;
  auto b = traceback_boundaries(band, offsets, runs);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (std::vector<uint64_t>{0, 3, 6}));
  runs[4 + 4] = -1;  // base 1 begins at its band start
  EXPECT_EQ(*traceback_boundaries(band, offsets, runs), (std::vector<uint64_t>{0, 1, 6}));
  runs[4 + 4] = 7;  // a run reaching before the column is refused, not followed
  EXPECT_EQ(error_of(traceback_boundaries(band, offsets, runs)), "traceback left the band at base 1");
}

TEST(DpBackendChoice, ExactNamesOnly) {
  EXPECT_EQ(parse_dp_backend("scalar"), DpBackend::scalar);
  EXPECT_EQ(parse_dp_backend("avx512"), DpBackend::avx512);
  EXPECT_EQ(parse_dp_backend("Scalar"), DpBackend::automatic);
  EXPECT_EQ(parse_dp_backend(" scalar"), DpBackend::automatic);
  EXPECT_EQ(parse_dp_backend("\xff"), DpBackend::automatic);
  EXPECT_EQ(parse_dp_backend(nullptr), DpBackend::automatic);
}

RefineSettings preset(size_t hbw = 5, size_t iters = 2, std::optional<uint64_t> seed = 1) {
  return RefineSettings::move_table_refinement(hbw, iters, seed);
}

TEST(Refine, DriverEdgeCases) {
  std::vector<float> signal(40);
  for (size_t i = 0; i < signal.size(); ++i) signal[i] = static_cast<float>((i / 10) % 3);
  const std::vector<float> levels{0, 1, 2};
  const std::vector<uint64_t> map{0, 10, 20, 30};
  auto r = refine_signal_map_core(preset(), std::span(signal).first(30), map, levels);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->map.front(), 0u);
  EXPECT_EQ(r->map.back(), 30u);
  const std::vector<uint64_t> long_map{0, 10, 20, 30, 40};
  EXPECT_EQ(error_of(refine_signal_map_core(preset(), signal, long_map, levels)),
            "map length 5 != seq_len + 1 (4)");
  EXPECT_EQ(error_of(refine_signal_map_core(preset(0), signal, map, levels)), "half_bandwidth must be > 0");
  EXPECT_EQ(error_of(refine_signal_map_core(preset(), signal, {}, levels)),
            "seq_to_signal_map is empty; it needs one boundary more than there are bases");
  const std::vector<uint64_t> past{0, 10, 20, 41}, backwards{30, 20, 25, 10}, flat{20, 10, 30, 20};
  EXPECT_EQ(error_of(refine_signal_map_core(preset(), signal, past, levels)),
            "map ends at sample 41, past the end of the signal (40 samples)");
  EXPECT_EQ(error_of(refine_signal_map_core(preset(), signal, backwards, levels)),
            "map ends at sample 10, before its start (30)");
  EXPECT_EQ(error_of(refine_signal_map_core(preset(), signal, flat, levels)),
            "map covers no samples (starts and ends at 20)");
  const std::vector<uint64_t> dip{0, 25, 5, 30};
  EXPECT_EQ(error_of(refine_signal_map_core(preset(), signal, dip, levels)), "map decreases at position 2 (5 after 25)");
}

// Without widening (band_min_step 0, which Python cannot choose) a run of
// bases without samples wider than the band gets no room of its own: the
// band fails, and the error names those bases and what would let it be built.
TEST(Refine, BandThatCannotBeBuiltAroundBasesWithoutSamples) {
  const auto read = synthetic_read(40, 0.2f, 3);
  std::vector<uint64_t> map = read.truth;
  std::fill(map.begin() + 11, map.begin() + 17, map[10]);
  RefineSettings s = preset(2);
  s.band_min_step = 0;
  auto r = refine_signal_map_core(s, read.signal, map, read.levels);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "bases 10 to 15 own no samples and the band around them cannot be refined; a wider "
            "half_bandwidth (now 2) or a map that gives them samples is needed");
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_NE(r.error().cause()->message().find("zero-length region"), std::string::npos);
  s.half_bandwidth = 4;
  EXPECT_TRUE(refine_signal_map_core(s, read.signal, map, read.levels));
}

// A band reaching every base of a long read would need bases x samples
// cells: refused before the run matrix is allocated.
TEST(Refine, BandTooLargeForTheSignal) {
  const auto read = synthetic_read(2000, 0.2f, 12);  // about 20,000 samples
  const uint64_t samples = read.truth.back();
  EXPECT_EQ(max_band_cells(samples), std::max<uint64_t>(256 * samples, uint64_t{1} << 24));
  EXPECT_EQ(max_band_cells(UINT64_MAX / 16), UINT64_MAX);
  for (size_t hbw : {size_t{1'000'000}, SIZE_MAX}) {
    marrowfin_test::LargestAllocation probe;
    auto r = refine_signal_map_core(preset(hbw), read.signal, read.truth, read.levels);
    EXPECT_EQ(error_of(r), fmt::format("half_bandwidth {} is too large: the band would need more than "
                                       "16777216 cells for {} samples",
                                       hbw, samples));
    EXPECT_LT(probe.bytes(), 64 * samples);  // per-sample band bookkeeping only
  }
  EXPECT_TRUE(refine_signal_map_core(preset(50), read.signal, read.truth, read.levels));
}

TEST(Refine, ScaleItersZeroRunsOnePassWithTheRoughFit) {
  const auto read = synthetic_read(60, 0.1f, 5, 2.0f, 3.0f);
  auto r = refine_signal_map_core(preset(5, 0), read.signal, read.truth, read.levels);
  ASSERT_TRUE(r);
  const auto rough = rough_rescale(read.signal, read.truth, read.levels, preset(5, 0));
  ASSERT_TRUE(rough);
  EXPECT_EQ(r->scale, rough->scale);
  EXPECT_EQ(r->shift, rough->shift);
  EXPECT_EQ(r->drift, 0.0f);
  EXPECT_NEAR(r->scale, 2.0f, 0.3f);
  EXPECT_NEAR(r->shift, 3.0f, 0.3f);
}

TEST(Refine, DwellTargetFromTheInputMap) {
  EXPECT_EQ(resolve_dwell_target(std::vector<uint64_t>{}), 1.0f);
  EXPECT_EQ(resolve_dwell_target(std::vector<uint64_t>{5}), 1.0f);
  // A fifth of the median dwell.
  EXPECT_EQ(resolve_dwell_target(std::vector<uint64_t>{0, 7, 14, 21}), 7.0f / 5.0f);
  EXPECT_EQ(resolve_dwell_target(std::vector<uint64_t>{0, 2, 5, 12, 16}), 3.5f / 5.0f);  // dwells 2 3 7 4
  EXPECT_EQ(resolve_dwell_target(std::vector<uint64_t>{0, 10, 10, 40}), 2.0f);          // dwells 10 0 30
  EXPECT_EQ(resolve_dwell_target(std::vector<uint64_t>{0, UINT64_MAX}), static_cast<float>(UINT64_MAX) / 5.0f);
  // Most bases own no samples: a target of 0 would make every dwell's
  // penalty NaN or infinite.
  EXPECT_EQ(resolve_dwell_target(std::vector<uint64_t>{0, 0, 0, 9}), 1.0f);
}

TEST(Refine, SameSeedSameResult) {
  const auto read = synthetic_read(400, 0.2f, 9);
  const auto input = perturbed(read.truth, 3, 10);
  auto a = refine_signal_map_core(preset(5, 2, 77), read.signal, input, read.levels);
  auto b = refine_signal_map_core(preset(5, 2, 77), read.signal, input, read.levels);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->map, b->map);
  EXPECT_EQ(a->scale, b->scale);
  EXPECT_EQ(a->shift, b->shift);
  EXPECT_EQ(a->drift, b->drift);
}

// Random maps (some hostile), levels and settings: every success is a
// monotone map with the input's ends, and nothing reads out of bounds.
TEST(Refine, RandomisedProperties) {
  std::mt19937 rng(1818);
  int refined = 0;
  for (int trial = 0; trial < 300; ++trial) {
    const size_t n = 1 + rng() % 40;
    const size_t samples = 1 + rng() % 400;
    std::vector<float> signal(samples + rng() % 5);
    std::normal_distribution<float> g(0.0f, 1.0f);
    for (auto& v : signal) v = g(rng);
    if (trial % 17 == 0) signal[rng() % signal.size()] = kInf;
    if (trial % 19 == 0) signal[rng() % signal.size()] = kNaN;
    std::vector<float> levels(n);
    for (auto& v : levels) v = g(rng);
    std::vector<uint64_t> map(n + 1);
    const uint64_t origin = rng() % 3;
    for (auto& b : map) b = origin + rng() % (samples + 1 - std::min<size_t>(origin, samples));
    if (trial % 3) std::sort(map.begin(), map.end());
    if (trial % 5 == 0) map.back() = std::min<uint64_t>(signal.size(), map.back() + 10);
    RefineSettings s = preset(1 + rng() % 8, rng() % 3, rng());
    if (trial % 4 == 0) s.dwell_penalty.reset();
    if (trial % 7 == 0) s.dwell_penalty = DwellPenalty{static_cast<float>(rng() % 20), -0.5f};
    if (trial % 2) s.continuation = ContinuationRule::absolute_threshold;
    auto r = refine_signal_map_core(s, signal, map, levels);
    if (!r) continue;
    ++refined;
    ASSERT_EQ(r->map.size(), map.size());
    EXPECT_EQ(r->map.front(), map.front());
    EXPECT_EQ(r->map.back(), map.back());
    for (size_t k = 1; k < r->map.size(); ++k) ASSERT_LT(r->map[k - 1], r->map[k]) << "trial " << trial;
  }
  std::printf("%d of 300 random cases refined\n", refined);
  EXPECT_GT(refined, 60);
}

struct TruthErrors {
  double input = 0, mended = 0, written = 0, written_one_pass = 0;
};

TruthErrors truth_errors(size_t bases, float noise, uint32_t seed, bool grid) {
  const auto read = synthetic_read(bases, noise, seed);
  const auto input = grid ? stride_grid(read.truth, 5) : perturbed(read.truth, 3, seed + 1);
  TruthErrors e{mean_abs_error(input, read.truth)};
  RefineSettings s = preset(5, 2, seed);
  auto mended = refine_signal_map_core(s, read.signal, input, read.levels);
  s.continuation = ContinuationRule::absolute_threshold;
  auto written = refine_signal_map_core(s, read.signal, input, read.levels);
  EXPECT_TRUE(mended && written);
  if (mended) e.mended = mean_abs_error(mended->map, read.truth);
  if (written) e.written = mean_abs_error(written->map, read.truth);
  s.scale_iters = 1;
  auto one_pass = refine_signal_map_core(s, read.signal, input, read.levels);
  if (one_pass) e.written_one_pass = mean_abs_error(one_pass->map, read.truth);
  return e;
}

TEST(Refine, RecoversSyntheticTruth) {
  for (auto [bases, noise, seed] : {std::tuple{500u, 0.1f, 1u}, {800u, 0.2f, 2u}, {1000u, 0.3f, 3u}}) {
    const auto e = truth_errors(bases, noise, seed, false);
    std::printf("truth +-3: %u bases, noise %.1f: input %.3f, refined %.3f "
                "(absolute rule %.3f, one pass %.3f)\n",
                bases, noise, e.input, e.mended, e.written, e.written_one_pass);
    EXPECT_LT(e.mended, e.input);
    EXPECT_LT(e.mended, 1.5);
    const auto g = truth_errors(bases, noise, seed, true);
    std::printf("stride-5 grid: %u bases, noise %.1f: input %.3f, refined %.3f "
                "(absolute rule %.3f, one pass %.3f)\n",
                bases, noise, g.input, g.mended, g.written, g.written_one_pass);
  }
}

}  // namespace
}  // namespace marrowfin
