// A refinement pass against an independent exact solution of its own
// objective: over every map inside the band, the sum of each base's squared
// errors plus the dwell penalty of each base whose dwell is at most D
// samples. The pass must return a map of that least cost.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "core/signal/refine/bands.hpp"
#include "core/signal/refine/dp_fill.hpp"
#include "core/signal/refine/refine.hpp"

namespace marrowfin {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct Objective {
  std::vector<float> y, levels;
  std::vector<float> pen;  // penalty of a dwell of d samples at pen[d - 1], d <= pen.size()

  double base_cost(size_t i, uint64_t from, uint64_t to) const {
    double c = 0.0;
    for (uint64_t s = from; s < to; ++s) {
      const float d = levels[i] - y[s];
      c += static_cast<double>(d * d);
    }
    const uint64_t dwell = to - from;
    return dwell <= pen.size() ? c + static_cast<double>(pen[dwell - 1]) : c;
  }

  double map_cost(const std::vector<uint64_t>& b) const {
    double c = 0.0;
    for (size_t i = 0; i + 1 < b.size(); ++i) c += base_cost(i, b[i], b[i + 1]);
    return c;
  }
};

// The least cost over every map 0 = b_0 < b_1 < ... < b_n = S whose base i
// keeps inside its band, [b_i, b_{i+1}) within [start[i], end[i]): a plain
// double-precision recursion over (base, end sample) and every dwell.
double optimum(const Objective& o, const SequenceBand& band) {
  const size_t n = o.levels.size();
  const uint64_t samples = o.y.size();
  // best[e]: least cost of bases 0..i with base i ending just before sample e.
  std::vector<double> best(samples + 1, kInf), next(samples + 1);
  best[0] = 0.0;
  for (size_t i = 0; i < n; ++i) {
    std::fill(next.begin(), next.end(), kInf);
    for (uint64_t from = band.start[i]; from < band.end[i]; ++from) {
      if (best[from] == kInf) continue;
      for (uint64_t to = from + 1; to <= band.end[i]; ++to)
        next[to] = std::min(next[to], best[from] + o.base_cost(i, from, to));
    }
    std::swap(best, next);
  }
  return best[samples];
}

// Small random reads, jittered input maps and default-like penalties, one
// pass each: the pass's map costs no more than the optimum (beyond the
// rounding of float32 sums).
TEST(RefineOptimum, PassReachesTheLeastCostInItsBand) {
  std::mt19937 rng(48);
  std::normal_distribution<float> g(0.0f, 1.0f);
  int checked = 0, worse = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    const size_t n = 2 + rng() % 5;
    std::vector<uint64_t> truth{0};
    Objective o;
    for (size_t i = 0; i < n; ++i) {
      o.levels.push_back(g(rng));
      const size_t dwell = 1 + rng() % 9;
      for (size_t k = 0; k < dwell; ++k) o.y.push_back(o.levels.back() + 0.4f * g(rng));
      truth.push_back(o.y.size());
    }
    std::vector<uint64_t> start = truth;
    for (size_t k = 1; k < n; ++k) {
      const int64_t moved = static_cast<int64_t>(truth[k]) + static_cast<int64_t>(rng() % 7) - 3;
      start[k] = static_cast<uint64_t>(
          std::clamp<int64_t>(moved, static_cast<int64_t>(start[k - 1]) + 1,
                              static_cast<int64_t>(truth[n] - (n - k))));
    }
    const size_t hbw = 1 + rng() % 3;
    auto band = fixed_band(start, n, hbw, 2);
    if (!band) continue;
    DwellPenalty penalty{resolve_dwell_target(start), 0.5f};
    if (trial % 3 == 1) penalty.target = 0.5f + static_cast<float>(rng() % 16) * 0.5f;
    if (trial % 4 == 2) penalty.weight = std::ldexp(1.0f, static_cast<int>(rng() % 6) - 3);
    const auto table = dwell_penalty_table(penalty);
    o.pen.assign(table.begin(), table.begin() + static_cast<ptrdiff_t>(penalised_dwells(penalty.target)));

    auto b = refine_pass(*band, o.y, o.levels, penalty, ContinuationRule::no_candidate);
    ASSERT_TRUE(b) << "trial " << trial << ": " << b.error().message();
    const double got = o.map_cost(*b), least = optimum(o, *band);
    ++checked;
    if (got > least + 1e-5 * (1.0 + least)) {
      ++worse;
      ADD_FAILURE() << "trial " << trial << ": " << n << " bases, " << o.y.size() << " samples, hbw " << hbw
                    << ", target " << penalty.target << ", weight " << penalty.weight
                    << ": the pass's map costs " << got << ", the least in its band " << least;
    }
  }
  EXPECT_EQ(worse, 0);
  EXPECT_GT(checked, 2500);
}

}  // namespace
}  // namespace marrowfin
