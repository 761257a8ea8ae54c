#include "core/signal/normalize.hpp"

#include <cmath>

#include "core/signal/median.hpp"

namespace marrowfin {

namespace {

// Below this scale a signal counts as flat and is only centred.
constexpr float kFlatScale = 1e-10f;

}  // namespace

MedianMad median_and_mad(std::span<const float> x, std::vector<float>& scratch) {
  scratch.assign(x.begin(), x.end());
  const float median = median_select(scratch);
  for (size_t i = 0; i < x.size(); ++i) scratch[i] = std::fabs(x[i] - median);
  return {median, median_select(scratch)};
}

std::vector<float> mad_normalize(std::span<const float> x) {
  std::vector<float> out(x.size());
  if (x.empty()) return out;
  MedianMad mm;
  {
    std::vector<float> scratch;
    mm = median_and_mad(x, scratch);
  }
  const float m = mm.median;
  const float s = mm.mad * kMadToSd;
  if (s < kFlatScale) {
    for (size_t i = 0; i < x.size(); ++i) out[i] = x[i] - m;
  } else {
    for (size_t i = 0; i < x.size(); ++i) out[i] = (x[i] - m) / s;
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
