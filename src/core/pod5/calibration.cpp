// Calibration entry points: the kernel is chosen once per process.
#include "core/pod5/calibration.hpp"

#include "core/pod5/calibration_kernels.hpp"
#include "core/util/cpu_features.hpp"

namespace marrowfin {
namespace {

// The FMA kernels also widen the samples with AVX2 integer instructions, so both flags must be
// set.
bool use_fma() {
  static const bool use = cpu_features().fma && cpu_features().avx2;
  return use;
}

}  // namespace

void calibrate_samples(const int16_t* x, size_t n, float offset, float scale, float* out) {
  // Rounded to float here, before the kernel choice, so both kernels add the same k: offset 10 and
  // scale 0.5 give k = 5, and sample 100 becomes 55.
  const float k = offset * scale;
  if (use_fma())
    calibration::calibrate_fma(x, n, scale, k, out);
  else
    calibration::calibrate_portable(x, n, scale, k, out);
}

void calibrate_samples_in_place(void* buffer, size_t n, float offset, float scale) {
  const float k = offset * scale;
  auto* bytes = static_cast<unsigned char*>(buffer);
  if (use_fma())
    calibration::calibrate_in_place_fma(bytes, n, scale, k);
  else
    calibration::calibrate_in_place_portable(bytes, n, scale, k);
}

}  // namespace marrowfin
