// The calibration loop with hardware fused multiply-add, 8 samples a step.
#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace marrowfin {

void calibrate_samples_fma(const int16_t* x, size_t n, float scale, float k, float* out) {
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

}  // namespace marrowfin
