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

// `x` rounded to single precision where that is finite, else `x` itself: a
// value kept in double precision only where single precision cannot hold it.
double single_unless_overflow(double x);

// The scale MAD * 1.4826 in double precision: the single-precision product
// where that is finite, else (a MAD above FLT_MAX / 1.4826) the exact one.
double mad_scale(float mad);

// A read's centre and scale, and the rule by which its samples are
// normalised as y = (x - median) / scale: in single precision, except that a
// difference or a scale that single precision cannot hold while its true
// value is finite is taken in double precision, where neither overflows, and
// y is rounded to single precision unless it lies beyond its range. So y is
// never infinite or NaN on the way to a finite value, however near the
// float32 limit the samples lie, and everywhere else it is the
// single-precision quotient.
struct SignalNormalisation {
  float median = 0.0f;
  double scale = 1.0;  // a single-precision value unless beyond its range

  // True when no finite sample needs double precision: the scale fits
  // single precision and |median| < 2^103, so x - median cannot overflow.
  bool single_precision() const;
  // y of one sample: a single-precision value unless beyond its range, and
  // wherever single_precision() holds the single-precision quotient.
  double operator()(float x) const;
};

// (x - m) / (1.4826 * MAD); centring only when that scale is below 1e-10.
// Finite samples give finite outputs wherever the true output is within
// float32's range, and +-inf beyond it.
std::vector<float> mad_normalize(std::span<const float> x);

// int16 samples to float32, then (v - m) / MAD with the raw MAD; centring only
// when the MAD is 0; ten samples or fewer are only converted.
std::vector<float> normalize_signal(std::span<const int16_t> x);

}  // namespace marrowfin
