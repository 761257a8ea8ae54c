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
// Both are finite for finite samples, however near the float32 limit.
MedianMad median_and_mad(std::span<const float> x, std::vector<float>& scratch);

// The scale MAD * 1.4826 in double precision: the single-precision product
// where that is finite, else (a MAD above FLT_MAX / 1.4826) the exact one.
double mad_scale(float mad);

// (x - m) / (1.4826 * MAD); centring only when that scale is below 1e-10.
// Finite samples give finite outputs wherever the true output is within
// float32's range, and +-inf beyond it.
std::vector<float> mad_normalize(std::span<const float> x);

// int16 samples to float32, then (v - m) / MAD with the raw MAD; centring only
// when the MAD is 0; ten samples or fewer are only converted.
std::vector<float> normalize_signal(std::span<const int16_t> x);

}  // namespace marrowfin
