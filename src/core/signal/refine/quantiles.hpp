// Linear-interpolated quantiles of single-precision data.
#pragma once

#include <span>
#include <vector>

#include "core/util/general_error.hpp"

namespace marrowfin {

// Quantile q (0 <= q <= 1) of ascending `sorted` data, interpolating linearly
// between the two nearest ranks.
GeneralResult<float> quantile_linear(std::span<const float> sorted, float q);

// The quantiles `qs` of `data`, which is copied and sorted by the IEEE 754
// total order (NaN of either sign at its end).
GeneralResult<std::vector<float>> compute_quantiles(std::span<const float> data, std::span<const float> qs);

}  // namespace marrowfin
