// The calibration kernels behind calibration.hpp: the portable loops, the
// reference, and the same loops with hardware fused multiply-add (AVX2 and
// FMA), which give the same bits. Each takes k = offset * scale already
// rounded to float. Only plain declarations here: the FMA file is built
// with its own instruction-set flags.
#pragma once

#include <cstddef>
#include <cstdint>

namespace marrowfin::calibration {

void calibrate_portable(const int16_t* x, size_t n, float scale, float k, float* out);
void calibrate_fma(const int16_t* x, size_t n, float scale, float k, float* out);

// In place: `buffer` holds n int16 samples and has room for n floats.
void calibrate_in_place_portable(unsigned char* buffer, size_t n, float scale, float k);
void calibrate_in_place_fma(unsigned char* buffer, size_t n, float scale, float k);

}  // namespace marrowfin::calibration
