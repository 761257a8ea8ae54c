// Refusing input whose DP costs could overflow float32. A path's cost is an
// f32 sum of one squared error per sample and at most one dwell penalty per
// base; once a sum overflows, every path through it costs +inf and the fill
// can no longer tell a good boundary from a bad one. Half of float32's range
// is kept for the penalties and half for the squared errors, each with room
// for the rounding of the additions along a path.
#pragma once

#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/signal/refine/settings.hpp"
#include "core/util/general_error.hpp"

namespace marrowfin {

// The share of float32's range kept for each of the two kinds of cost.
inline constexpr double kHalfFloatRange = static_cast<double>(FLT_MAX) / 2.0;

// Refuses a dwell penalty (its target resolved) whose largest scored penalty,
// paid once by each of `bases` bases, could overflow float32 over a pass of
// `samples` samples. `target_given`: the target is the caller's, not the
// per-read default (the message names the arguments the caller can change).
GeneralResult<void> check_penalty_range(const DwellPenalty& penalty, bool target_given, size_t bases,
                                        uint64_t samples);

// Refuses a pass whose normalised samples `y` (sample s of the map at signal
// index origin + s) are so far from the levels that their squared errors,
// summed over the pass, could overflow float32 (or are NaN).
GeneralResult<void> check_error_range(std::span<const float> y, uint64_t origin, std::span<const float> levels);

}  // namespace marrowfin
