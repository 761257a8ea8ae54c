#include "core/signal/normalize.hpp"

#include <cmath>

#include "core/signal/median.hpp"

namespace marrowfin {

namespace {

// Below this scale a signal counts as flat and is only centred.
constexpr float kFlatScale = 1e-10f;

// x - m cannot overflow for a finite x while |m| is below this: the
// difference would have to reach FLT_MAX plus half its last step, 2^103.
constexpr float kFarMedian = 0x1p103f;

}  // namespace

// A deviation |x - median| overflows single precision only for a sample
// more than FLT_MAX away, on the other side of zero. With k = n / 2, at
// least k + 1 samples lie within FLT_MAX of the median (for a median >= 0,
// those of ranks k to n - 1, between it and FLT_MAX, and for an even count
// also the lower middle one, half the middle pair's spread below it), so the
// deviations of ranks k - 1 and k that the MAD is taken from are finite, and
// infinity ranks an overflowing one above them as its true value would.
MedianMad median_and_mad(std::span<const float> x, std::vector<float>& scratch) {
  scratch.assign(x.begin(), x.end());
  const float median = median_select(scratch);
  for (size_t i = 0; i < x.size(); ++i) scratch[i] = std::fabs(x[i] - median);
  return {median, median_select(scratch)};
}

double single_unless_overflow(double x) {
  const float rounded = static_cast<float>(x);
  if (std::isinf(rounded) && std::isfinite(x)) [[unlikely]]
    return x;
  return static_cast<double>(rounded);
}

// The double product is exact (24-bit times 24-bit), so its single rounding
// is the single-precision product.
double mad_scale(float mad) {
  return single_unless_overflow(static_cast<double>(mad) * static_cast<double>(kMadToSd));
}

bool SignalNormalisation::single_precision() const {
  return std::isfinite(static_cast<float>(scale)) && !(std::fabs(median) >= kFarMedian);
}

// Where x - median overflows single precision, both are finite and at least
// 2^103 apart from zero on opposite sides, so their difference is exact in
// double precision.
double SignalNormalisation::operator()(float x) const {
  const float s = static_cast<float>(scale);
  const float d = x - median;
  const bool wide_scale = std::isinf(s) && std::isfinite(scale);
  const bool wide_difference = std::isinf(d) && std::isfinite(x) && std::isfinite(median);
  if (wide_scale || wide_difference) [[unlikely]]
    return single_unless_overflow((static_cast<double>(x) - median) / scale);
  return static_cast<double>(d / s);
}

std::vector<float> mad_normalize(std::span<const float> x) {
  std::vector<float> out(x.size());
  if (x.empty()) return out;
  MedianMad mm;
  {
    std::vector<float> scratch;
    mm = median_and_mad(x, scratch);
  }
  const SignalNormalisation norm{mm.median, mad_scale(mm.mad)};
  const float m = norm.median;
  const float s = static_cast<float>(norm.scale);
  if (s < kFlatScale) {
    for (size_t i = 0; i < x.size(); ++i) out[i] = x[i] - m;
  } else if (norm.single_precision()) {
    for (size_t i = 0; i < x.size(); ++i) out[i] = (x[i] - m) / s;
  } else {
    // A median or a scale near the float32 limit: rounding the normalised
    // value once gives +-inf only where its true value is beyond range.
    for (size_t i = 0; i < x.size(); ++i) out[i] = static_cast<float>(norm(x[i]));
  }
  return out;
}

std::vector<float> normalize_signal(std::span<const int16_t> x) {
  std::vector<float> v(x.size());
  for (size_t i = 0; i < x.size(); ++i) v[i] = static_cast<float>(x[i]);
  if (v.size() <= 10) return v;
  std::vector<float> scratch;
  const auto [m, mad] = median_and_mad(v, scratch);
  if (mad != 0.0f) {
    for (float& y : v) y = (y - m) / mad;
  } else {
    for (float& y : v) y = y - m;
  }
  return v;
}

}  // namespace marrowfin
