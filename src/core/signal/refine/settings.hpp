// Settings of one map refinement, with the move-table preset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace marrowfin {

// How the scale and shift are first estimated, before any pass.
enum class RoughMode { off, least_squares, theil_sen };
// Where the signal side of the rough estimate comes from.
enum class RoughSource { base_midpoints, raw_samples };

// The fit run between passes on the refined map.
struct InterPassRescale {
  enum class Kind { theil_sen_with_drift, least_squares_with_drift };
  Kind kind = Kind::theil_sen_with_drift;
  std::optional<uint64_t> seed;  // Theil-Sen only: reproducible subsampling
  size_t truncation = 10;        // bases dropped at each end
  size_t min_filtered = 10;      // bases that must survive the filters
  float dwell_q_lo = 0.1f;       // dwell quantiles outside which a base is dropped
  float dwell_q_hi = 0.9f;
  float min_level_deviation = 0.2f;  // levels this close to the mean carry no slope
  size_t max_points = 200;           // Theil-Sen only: subsample size (0: all)
};

// Dwell-length penalty of the DP. A target that is not above 0 is resolved per
// read: a fifth of the median dwell of the input map.
struct DwellPenalty {
  float target = 0.0f;
  float weight = 0.5f;
};

// When a penalised DP row is filled as a continuation of the base before it.
// `no_candidate` continues only when no dwell reaches the row at a finite
// cost: any real candidate, however costly, beats going on from a band start.
// `absolute_threshold` continues whenever the best cost is 100 or more; costs
// are cumulative, so on any read long enough that rule ends up continuing
// every row and snapping each boundary to its band start. It is kept for
// comparison only.
enum class ContinuationRule { no_candidate, absolute_threshold };

struct RefineSettings {
  InterPassRescale rescale;
  size_t half_bandwidth = 5;
  size_t band_min_step = 2;
  RoughMode rough_mode = RoughMode::least_squares;
  RoughSource rough_source = RoughSource::base_midpoints;
  size_t rough_clip = 10;
  std::vector<float> rough_quantiles;
  size_t scale_iters = 2;
  std::optional<DwellPenalty> dwell_penalty;
  ContinuationRule continuation = ContinuationRule::no_candidate;

  // Refining a basecaller's move-table map: least-squares rough rescale over
  // 19 quantile pairs, Theil-Sen with drift between passes (at most 200
  // bases), dwell penalty with its target resolved per read and weight 0.5.
  static RefineSettings move_table_refinement(size_t half_bandwidth, size_t scale_iters,
                                              std::optional<uint64_t> seed);
};

}  // namespace marrowfin
