#include "core/pod5/calibration.hpp"

#include <cmath>
#include <cstring>

namespace marrowfin {

// calibration_fma.cpp
void calibrate_samples_fma(const int16_t* x, size_t n, float scale, float k, float* out);
void calibrate_in_place_fma(unsigned char* buffer, size_t n, float scale, float k);

namespace {

bool has_fma() {
  static const bool supported = __builtin_cpu_supports("fma") && __builtin_cpu_supports("avx2");
  return supported;
}

}  // namespace

void calibrate_samples(const int16_t* x, size_t n, float offset, float scale, float* out) {
  const float k = offset * scale;
  if (has_fma()) {
    calibrate_samples_fma(x, n, scale, k, out);
    return;
  }
  for (size_t i = 0; i < n; ++i) out[i] = std::fma(static_cast<float>(x[i]), scale, k);
}

void calibrate_samples_in_place(void* buffer, size_t n, float offset, float scale) {
  const float k = offset * scale;
  auto* bytes = static_cast<unsigned char*>(buffer);
  if (has_fma()) {
    calibrate_in_place_fma(bytes, n, scale, k);
    return;
  }
  // Last sample first: float i lands on bytes 4i..4i+3, at or past the bytes
  // of every sample not yet read (those below 2i). Bytes are copied, as the
  // two views share the memory.
  for (size_t i = n; i-- > 0;) {
    int16_t x;
    std::memcpy(&x, bytes + 2 * i, sizeof x);
    const float y = std::fma(static_cast<float>(x), scale, k);
    std::memcpy(bytes + 4 * i, &y, sizeof y);
  }
}

}  // namespace marrowfin
