// The two rescale operations of a refinement: a rough one from quantiles
// before the first pass, and a refit from the refined map between passes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/signal/refine/fits.hpp"
#include "core/signal/refine/settings.hpp"
#include "core/util/general_error.hpp"

namespace marrowfin {

// The normalised signal at the midpoint of each base, (signal[mid] - shift) /
// scale, after skipping `skip` and at most `take` of them; bases whose
// midpoint lies outside the signal are passed over and not counted.
std::vector<float> base_midpoint_values(std::span<const uint64_t> map, std::span<const float> signal,
                                        float shift, float scale, size_t skip, size_t take);

// Scale and shift that match the signal's quantiles to the levels'; drift 0.
GeneralResult<ScaleShift> rough_rescale(std::span<const float> signal, std::span<const uint64_t> map,
                                        std::span<const float> levels, const RefineSettings& settings);

// Refits shift, scale and drift from per-base means of the raw signal over
// the refined map, using only bases of typical dwell and informative level.
GeneralResult<RescaleParams> rescale(std::span<const float> signal, std::span<const uint64_t> map,
                                     std::span<const float> levels, const InterPassRescale& settings,
                                     RescaleParams p);

}  // namespace marrowfin
