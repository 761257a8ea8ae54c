// Map refinement: banded dynamic programming against expected levels,
// alternating with rescaling.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/signal/refine/bands.hpp"
#include "core/signal/refine/settings.hpp"
#include "core/util/general_error.hpp"

namespace marrowfin {

struct RefineResult {
  std::vector<uint64_t> map;  // first and last boundaries equal the input's
  float scale = 1.0f;
  float shift = 0.0f;
  float drift = 0.0f;
};

// One DP pass over `band` against normalised samples `y` (one per band
// sample) and `levels`: relative boundaries b_0 = 0 ... b_n.
GeneralResult<std::vector<uint64_t>> refine_pass(const SequenceBand& band, std::span<const float> y,
                                                 std::span<const float> levels,
                                                 const std::optional<DwellPenalty>& penalty,
                                                 ContinuationRule rule);

// The dwell target of a penalty whose target is not above 0: a fifth of the
// median dwell of `map` (1.0 for a map of at most one boundary, and for one
// whose median dwell is 0: a target of 0 makes a penalty table of NaN and
// infinities, which no dwell can beat). Real dwells
// spread widely; a target near the median makes every shorter base pay
// w (T - x)^2, which outweighs the signal and pushes short bases long.
float resolve_dwell_target(std::span<const uint64_t> map);

// The most DP band cells (run-matrix entries) a refinement of `samples`
// samples may use: 256 per sample, and never fewer than 2^24.
uint64_t max_band_cells(uint64_t samples);

// Refines `map` (boundaries into `signal`, one base per level) and estimates
// the scale, shift and drift relating the signal to the levels.
GeneralResult<RefineResult> refine_signal_map_core(const RefineSettings& settings,
                                                   std::span<const float> signal,
                                                   std::span<const uint64_t> map,
                                                   std::span<const float> levels);

}  // namespace marrowfin
