// Median/MAD normalisation of whole signals.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace marrowfin {

// The Gaussian consistency factor that turns a MAD into a standard-deviation
// scale, as the nearest single-precision value.
inline constexpr float kMadToSd = 1.4826f;

struct MedianMad {
  float median;
  float mad;  // median of |x - median|
};

// Median and MAD of `x`, computed in
// `scratch`, which is resized to x.size() and left holding the deviations.
MedianMad median_and_mad(std::span<const float> x, std::vector<float>& scratch);

// (x - m) / (1.4826 * MAD); centring only when that scale is below 1e-10.
std::vector<float> mad_normalize(std::span<const float> x);

// int16 samples to float32, then (v - m) / MAD with the raw MAD; centring only
// when the MAD is 0; ten samples or fewer are only converted.
std::vector<float> normalize_signal(std::span<const int16_t> x);

}  // namespace marrowfin
