// The calibration loops in plain C++, one sample at a time.
#include <cmath>
#include <cstring>

#include "core/pod5/calibration_kernels.hpp"

namespace marrowfin::calibration {

void calibrate_portable(const int16_t* x, size_t n, float scale, float k, float* out) {
  for (size_t i = 0; i < n; ++i) out[i] = std::fma(static_cast<float>(x[i]), scale, k);
}

void calibrate_in_place_portable(unsigned char* buffer, size_t n, float scale, float k) {
  // Last sample first: float i lands on bytes 4i..4i+3, at or past the bytes
  // of every sample not yet read (those below 2i). Bytes are copied, as the
  // two views share the memory.
  for (size_t i = n; i-- > 0;) {
    int16_t x;
    std::memcpy(&x, buffer + 2 * i, sizeof x);
    const float y = std::fma(static_cast<float>(x), scale, k);
    std::memcpy(buffer + 4 * i, &y, sizeof y);
  }
}

}  // namespace marrowfin::calibration
