/*
 * Builds the move-table preset from the struct's defaults; whatever is not assigned here, such as
 * band_min_step and continuation, keeps its default.
 */
#include "core/signal/refine/settings.hpp"

namespace marrowfin {

RefineSettings RefineSettings::move_table_refinement(size_t half_bandwidth, size_t scale_iters,
                                                     std::optional<uint64_t> seed) {
  RefineSettings s;
  s.rescale.kind = InterPassRescale::Kind::theil_sen_with_drift;
  s.rescale.seed = seed;
  s.half_bandwidth = half_bandwidth;
  s.scale_iters = scale_iters;
  s.rough_mode = RoughMode::least_squares;
  s.rough_source = RoughSource::base_midpoints;
  s.rough_clip = 10;
  // This list is empty by default, so settings built without this preset must supply their own.
  s.rough_quantiles = {0.05f, 0.10f, 0.15f, 0.20f, 0.25f, 0.30f, 0.35f, 0.40f, 0.45f, 0.50f,
                       0.55f, 0.60f, 0.65f, 0.70f, 0.75f, 0.80f, 0.85f, 0.90f, 0.95f};
  s.dwell_penalty = DwellPenalty{0.0f, 0.5f};
  return s;
}

}  // namespace marrowfin
