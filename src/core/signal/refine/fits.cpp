/*
 * Fits expected levels against normalised signal values and composes the resulting line with the
 * shift, scale and drift passed in, so x must have been normalised with those same parameters. The
 * plain fits use least squares or the median of pairwise slopes, and the drift fits build on them.
 * least_squares_with_drift falls back on least_squares when its three-term system is singular,
 * while theil_sen_with_drift first adds a linear time correction to x and then calls theil_sen.
 * Inputs of unequal length are errors.
 */
#include "core/signal/refine/fits.hpp"

#include <cmath>
#include <fmt/format.h>
#include <vector>

#include "core/signal/median.hpp"
#include "core/signal/refine/chacha.hpp"
#include "core/signal/refine/refine_error.hpp"
#include "core/util/result.hpp"

namespace marrowfin {
namespace {

// The fits divide the scale by the slope, so this floor keeps one fit from enlarging the scale
// more than about 100 times; it also rejects negative slopes, which would turn the signal upside
// down.
constexpr float kMinSlope = 0.01f;
// Sums of squared deviations below this count as zero variance.
constexpr float kMinVariance = 1.1920929e-7f;  // 2^-23
// The drift fit compares its 64-bit slope with this single-precision floor.
constexpr double kMinSlopeWide = static_cast<double>(0.0099999993f);

bool slope_ok(float slope) { return std::isfinite(slope) && slope >= kMinSlope; }

// Sum in index order, starting from -0.0 so that a sum of -0.0 values stays -0.0.
float sum(std::span<const float> v) {
  float s = -0.0f;
  for (float x : v) s += x;
  return s;
}

// Slope of b on a by least squares: 0 when a has no spread.
float ls_slope(std::span<const float> a, std::span<const float> b, float mean_a, float mean_b) {
  float sab = -0.0f, saa = -0.0f;
  for (size_t i = 0; i < a.size(); ++i) {
    const float da = a[i] - mean_a;
    sab += da * (b[i] - mean_b);
    saa += da * da;
  }
  // The 0 returned for a flat a fails slope_ok in least_squares, and in theil_sen_with_drift it
  // means no time correction. A NaN sum is not below the limit, so it comes out as a NaN slope.
  return std::fabs(saa) < kMinVariance ? 0.0f : sab / saa;
}

// Picks the points to pair up. A max_points of 0 means no cap. A seed builds a fresh generator on
// each call, so equal arguments give equal points; without one, the draw depends on the state of
// the thread's generator.
std::vector<size_t> chosen_points(size_t n, size_t max_points, std::optional<uint64_t> seed) {
  if (max_points != 0 && max_points < n) {
    if (seed) {
      ChaCha12 rng = ChaCha12::seeded(*seed);
      return reservoir_sample(n, max_points, rng);
    }
    return reservoir_sample(n, max_points, this_thread_generator());
  }
  std::vector<size_t> all(n);
  for (size_t i = 0; i < n; ++i) all[i] = i;
  return all;
}

}  // namespace

GeneralResult<ScaleShift> least_squares(std::span<const float> x, std::span<const float> y, ScaleShift p) {
  if (x.size() != y.size())
    return refine_error(fmt::format("least_squares: length mismatch {} vs {}", x.size(), y.size()));
  const auto n = static_cast<float>(x.size());
  const float mean_x = sum(x) / n;
  const float mean_y = sum(y) / n;
  const float slope = ls_slope(x, y, mean_x, mean_y);
  // Empty input also ends here: the means are 0 / 0, but the sum of squares is zero, so the slope
  // is 0 and p comes back.
  if (!slope_ok(slope)) return p;
  const float intercept = mean_y - mean_x * slope;
  // With intercept 0.5, slope 2, shift 10 and scale 4 the result is shift 9 and scale 2: a sample
  // of 14 was 1 before, the line maps that to 2.5, and (14 - 9) / 2 is 2.5 as well.
  return ScaleShift{p.shift - (intercept * p.scale) / slope, p.scale / slope};
}

GeneralResult<ScaleShift> theil_sen(std::span<const float> x, std::span<const float> y, size_t max_points,
                                    std::optional<uint64_t> seed, ScaleShift p) {
  if (x.size() != y.size())
    return refine_error(fmt::format("theil_sen: length mismatch {} vs {}", x.size(), y.size()));
  const size_t n = x.size();
  const std::vector<size_t> points = chosen_points(n, max_points, seed);
  std::vector<float> slopes;
  // The number of pairs grows with the square of the points: 1000 points give 499,500 slopes, so
  // max_points bounds both time and memory.
  slopes.reserve(points.size() * (points.size() - (points.empty() ? 0 : 1)) / 2);
  for (size_t a = 0; a < points.size(); ++a) {
    for (size_t b = a + 1; b < points.size(); ++b) {
      const size_t i = points[a], j = points[b];
      const float dx = x[j] - x[i];
      // Points with equal x have no defined slope and are left out.
      if (!(dx == 0.0f)) slopes.push_back((y[j] - y[i]) / dx);
    }
  }
  // Reached with fewer than two points, or when the chosen points all share one x.
  if (slopes.empty()) return refine_error("theil_sen: all slopes are zero");
  const float m = median_select(slopes);
  if (!slope_ok(m)) return p;
  // The intercept is the median over all n points, even when the slope came from a sample of them.
  std::vector<float> residuals(n);
  for (size_t i = 0; i < n; ++i) residuals[i] = y[i] - x[i] * m;
  const float b = median_select(residuals);
  return ScaleShift{p.shift - (b / m) * p.scale, (1.0f / m) * p.scale};
}

GeneralResult<RescaleParams> least_squares_with_drift(std::span<const float> x, std::span<const float> t,
                                                      std::span<const float> y, RescaleParams p) {
  if (x.size() != t.size() || x.size() != y.size())
    return refine_error("least_squares_with_drift: length mismatch");
  if (x.size() < 3) return refine_error("least_squares_with_drift: need at least 3 points");
  double n = 0, sx = 0, st = 0, sy = 0, sxx = 0, stt = 0, sxt = 0, sxy = 0, sty = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    // Widened before multiplying: the product of two 24-bit significands fits a double exactly, so
    // rounding enters only through the additions.
    const double xi = x[i], ti = t[i], yi = y[i];
    n += 1.0;
    sx += xi;
    st += ti;
    sy += yi;
    sxx += xi * xi;
    stt += ti * ti;
    sxt += xi * ti;
    sxy += xi * yi;
    sty += ti * yi;
  }
  // Cramer's rule on [n sx st; sx sxx sxt; st sxt stt] (a, b, c) = (sy, sxy, sty).
  auto det3 = [](double a11, double a12, double a13, double a21, double a22, double a23, double a31,
                 double a32, double a33) {
    return a11 * (a22 * a33 - a23 * a32) - a12 * (a21 * a33 - a23 * a31) + a13 * (a21 * a32 - a22 * a31);
  };
  const double det = det3(n, sx, st, sx, sxx, sxt, st, sxt, stt);
  // The system is singular when, for instance, x is constant or t is a linear function of x; drift
  // cannot be told apart then and keeps its old value.
  if (std::fabs(det) < 1e-12) {
    MF_TRY_ASSIGN(ScaleShift fitted, least_squares(x, y, ScaleShift{p.shift, p.scale}));
    return RescaleParams{fitted.shift, fitted.scale, p.drift};
  }
  const double alpha = det3(sy, sx, st, sxy, sxx, sxt, sty, sxt, stt) / det;
  const double beta = det3(n, sy, st, sx, sxy, sxt, st, sty, stt) / det;
  const double gamma = det3(n, sx, sy, sx, sxx, sxy, st, sxt, sty) / det;
  if (!std::isfinite(static_cast<float>(beta)) || beta < kMinSlopeWide) return p;
  const float k = p.scale / static_cast<float>(beta);
  // Intercept and time slope are both rescaled by k to signal units: scale 2 and beta 0.5 give k =
  // 4, so a gamma of 0.01 lowers the drift by 0.04.
  return RescaleParams{p.shift - static_cast<float>(alpha) * k, k, p.drift - static_cast<float>(gamma) * k};
}

GeneralResult<RescaleParams> theil_sen_with_drift(std::span<const float> x, std::span<const float> t,
                                                  std::span<const float> y, size_t max_points,
                                                  std::optional<uint64_t> seed, RescaleParams p) {
  if (x.size() != t.size() || x.size() != y.size())
    return refine_error("theil_sen_with_drift: length mismatch");
  const size_t n = x.size();
  std::vector<float> r(n);
  // Regressing y - x on t takes x to be near the scale of the levels already; what is left over
  // time is then read as drift.
  for (size_t i = 0; i < n; ++i) r[i] = y[i] - x[i];
  const auto nf = static_cast<float>(n);
  const float d = ls_slope(t, r, sum(t) / nf, sum(r) / nf);
  std::vector<float> corrected(n);
  for (size_t i = 0; i < n; ++i) corrected[i] = x[i] + d * t[i];
  MF_TRY_ASSIGN(ScaleShift fitted, theil_sen(corrected, y, max_points, seed, ScaleShift{p.shift, p.scale}));
  return RescaleParams{fitted.shift, fitted.scale, p.drift - d * fitted.scale};
}

}  // namespace marrowfin
