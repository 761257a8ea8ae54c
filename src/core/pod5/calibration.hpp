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

// The same in place: `buffer` holds n int16 samples in its first 2n bytes
// and has room for n floats, which replace them (float i from sample i).
// Lets a read decode into its float array's own memory, with no buffer of
// raw samples besides.
void calibrate_samples_in_place(void* buffer, size_t n, float offset, float scale);

}  // namespace marrowfin
