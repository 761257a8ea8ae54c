// The calibration loop with hardware fused multiply-add, 8 samples a step.
#include <immintrin.h>

#include <cmath>
#include <cstring>

#include "core/pod5/calibration_kernels.hpp"

namespace marrowfin::calibration {

void calibrate_fma(const int16_t* x, size_t n, float scale, float k, float* out) {
  const __m256 vs = _mm256_set1_ps(scale);
  const __m256 vk = _mm256_set1_ps(k);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m128i s16 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i));
    __m256 f = _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(s16));
    _mm256_storeu_ps(out + i, _mm256_fmadd_ps(f, vs, vk));
  }
  for (; i < n; ++i) out[i] = std::fma(static_cast<float>(x[i]), scale, k);
}

// In place, from the last sample down: the 8 floats of samples i..i+7 fill
// bytes 4i..4i+31, none of which holds a sample below i (those lie below 2i),
// and each step loads its samples before it stores. The unaligned vector
// types may alias anything; the scalar steps copy bytes.
void calibrate_in_place_fma(unsigned char* buffer, size_t n, float scale, float k) {
  const __m256 vs = _mm256_set1_ps(scale);
  const __m256 vk = _mm256_set1_ps(k);
  size_t i = n;
  for (; i % 8 != 0; --i) {
    int16_t x;
    std::memcpy(&x, buffer + 2 * (i - 1), sizeof x);
    const float y = std::fma(static_cast<float>(x), scale, k);
    std::memcpy(buffer + 4 * (i - 1), &y, sizeof y);
  }
  while (i > 0) {
    i -= 8;
    __m128i s16 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buffer + 2 * i));
    __m256 f = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(s16)), vs, vk);
    _mm256_storeu_ps(reinterpret_cast<float*>(buffer + 4 * i), f);
  }
}

}  // namespace marrowfin::calibration
