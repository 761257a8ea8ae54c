#include "core/pod5/calibration.hpp"

#include <cmath>

namespace marrowfin {

void calibrate_samples_fma(const int16_t* x, size_t n, float scale, float k,
                           float* out);  // calibration_fma.cpp

void calibrate_samples(const int16_t* x, size_t n, float offset, float scale, float* out) {
  const float k = offset * scale;
  static const bool has_fma = __builtin_cpu_supports("fma") && __builtin_cpu_supports("avx2");
  if (has_fma) {
    calibrate_samples_fma(x, n, scale, k, out);
    return;
  }
  for (size_t i = 0; i < n; ++i) out[i] = std::fma(static_cast<float>(x[i]), scale, k);
}

}  // namespace marrowfin
