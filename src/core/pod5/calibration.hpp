// Calibration of raw ADC samples to picoamperes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace marrowfin {

// out[i] = fma(x[i], scale, offset * scale) in 32-bit float: k = offset *
// scale is rounded to float once, then each sample is one fused
// multiply-add rounded once. Equal to (x + offset) * scale up to rounding,
// and bit for bit the same on every processor.
void calibrate_samples(const int16_t* x, size_t n, float offset, float scale, float* out);

}  // namespace marrowfin
