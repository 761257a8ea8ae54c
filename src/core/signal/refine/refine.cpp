#include "core/signal/refine/refine.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <memory>
#include <string_view>

#include "core/signal/refine/cost_range.hpp"
#include "core/signal/refine/dp_backend.hpp"
#include "core/signal/refine/dp_fill.hpp"
#include "core/signal/refine/refine_error.hpp"
#include "core/signal/refine/refine_input.hpp"
#include "core/signal/refine/rescale.hpp"
#include "core/signal/refine/traceback.hpp"
#include "core/util/result.hpp"

namespace marrowfin {
namespace {

// The default dwell target is the input map's median dwell divided by this.
constexpr float kTargetDivisor = 5.0f;
// Run-matrix cells a refinement may use per signal sample, and in any case.
constexpr uint64_t kBandCellsPerSample = 256;
constexpr uint64_t kBandCellsFloor = uint64_t{1} << 24;

// A step that fails on a map some of whose bases own no samples fails
// because of them: the error says which bases, and what would let the map
// through. The step's own message stays in the chain.
std::unexpected<GeneralError> blame_bases_without_samples(const GeneralError& error,
                                                         std::span<const uint64_t> map,
                                                         std::string_view consequence) {
  if (std::adjacent_find(map.begin(), map.end()) == map.end()) return std::unexpected(error);
  const std::string bases = describe_bases_without_samples(map).own_no_samples();
  return std::unexpected(error.context(fmt::format("{} and {}", bases, consequence)));
}

}  // namespace

GeneralResult<std::vector<uint64_t>> refine_pass(const SequenceBand& band, std::span<const float> y,
                                                 std::span<const float> levels,
                                                 const std::optional<DwellPenalty>& penalty,
                                                 ContinuationRule rule) {
  const size_t n = band.bases();
  std::vector<size_t> offsets(n + 1, 0);
  size_t tallest = 0;
  for (size_t i = 0; i < n; ++i) {
    offsets[i + 1] = offsets[i] + band.width(i);
    tallest = std::max<size_t>(tallest, band.width(i));
    // Each base must be able to follow the previous one.
    if (i > 0 && band.start[i] - band.start[i - 1] > band.width(i - 1))
      return refine_error("band columns do not overlap");
  }
  // Every cell is written by its column's fill: no need to clear the matrix first.
  std::unique_ptr<int32_t[]> runs(new int32_t[offsets[n]]);
  // Two cost columns suffice: only the run matrix is traced back.
  std::vector<float> cost_a(tallest), cost_b(tallest);
  // Base 0 follows a virtual column with 0 in its first row, shift 1.
  std::vector<float> virtual_prev(band.width(0), std::numeric_limits<float>::infinity());
  virtual_prev[0] = 0.0f;

  DpState state(penalty, tallest, rule, dp_uses_avx512());
  std::span<const float> prev = virtual_prev;
  float* cur = cost_a.data();
  float* other = cost_b.data();
  for (size_t i = 0; i < n; ++i) {
    const size_t w = band.width(i);
    const size_t shift = i == 0 ? 1 : band.start[i] - band.start[i - 1];
    state.fill_column(std::span<float>(cur, w), std::span<int32_t>(runs.get() + offsets[i], w), prev,
                      levels[i], y.subspan(band.start[i], w), shift);
    prev = std::span<const float>(cur, w);
    std::swap(cur, other);
  }
  return traceback_boundaries(band, offsets, std::span<const int32_t>(runs.get(), offsets[n]));
}

float resolve_dwell_target(std::span<const uint64_t> map) {
  if (map.size() <= 1) return 1.0f;
  std::vector<uint64_t> dwells(map.size() - 1);
  for (size_t k = 0; k + 1 < map.size(); ++k) dwells[k] = map[k + 1] - map[k];
  const size_t mid = dwells.size() / 2;
  std::nth_element(dwells.begin(), dwells.begin() + static_cast<ptrdiff_t>(mid), dwells.end());
  float median = static_cast<float>(dwells[mid]);
  if (dwells.size() % 2 == 0) {
    const uint64_t below = *std::max_element(dwells.begin(), dwells.begin() + static_cast<ptrdiff_t>(mid));
    const unsigned __int128 sum = static_cast<unsigned __int128>(dwells[mid]) + below;
    median = static_cast<float>(sum) * 0.5f;
  }
  // More than half the bases own no samples.
  if (median == 0.0f) return 1.0f;
  return median / kTargetDivisor;
}

uint64_t max_band_cells(uint64_t samples) {
  const uint64_t per_sample = samples > UINT64_MAX / kBandCellsPerSample ? UINT64_MAX : samples * kBandCellsPerSample;
  return std::max(per_sample, kBandCellsFloor);
}

GeneralResult<RefineResult> refine_signal_map_core(const RefineSettings& settings,
                                                   std::span<const float> signal,
                                                   std::span<const uint64_t> map,
                                                   std::span<const float> levels) {
  MF_TRY(check_refine_input(settings, signal, map, levels));
  RescaleParams params;
  if (settings.rough_mode != RoughMode::off) {
    auto rough = rough_rescale(signal, map, levels, settings);
    if (!rough)
      return blame_bases_without_samples(rough.error(), map,
                                         "too few bases with samples are left for the first scale estimate; "
                                         "a map that gives them samples is needed");
    params.shift = rough->shift;
    params.scale = rough->scale;
  }
  std::optional<DwellPenalty> penalty = settings.dwell_penalty;
  if (penalty) {
    const bool target_given = penalty->target > 0.0f;
    if (!target_given) penalty->target = resolve_dwell_target(map);
    MF_TRY(check_penalty_range(*penalty, target_given, levels.size(), map.back() - map.front()));
  }

  RefineResult result{std::vector<uint64_t>(map.begin(), map.end())};
  const size_t passes = std::max<size_t>(settings.scale_iters, 1);
  std::vector<uint64_t> rel(map.size());
  std::vector<float> y;
  for (size_t pass = 0; pass < passes; ++pass) {
    const std::vector<uint64_t>& cur = result.map;
    const uint64_t origin = cur.front();
    for (size_t k = 0; k < cur.size(); ++k) rel[k] = cur[k] - origin;
    // The band and the path through it fail only around bases that own no
    // samples (a map after the first pass has none).
    auto band_failure = [&](const GeneralError& error) {
      return blame_bases_without_samples(
          error, cur,
          fmt::format("the band around them cannot be refined; a wider half_bandwidth (now {}) or a map that "
                      "gives them samples is needed",
                      settings.half_bandwidth));
    };
    auto built = fixed_band(rel, levels.size(), settings.half_bandwidth, settings.band_min_step);
    if (!built)
      return settings.half_bandwidth == 0 ? std::unexpected(built.error()) : band_failure(built.error());
    const SequenceBand& band = *built;
    // Only the samples inside the map take part.
    const uint64_t samples = rel.back();
    // The run matrix holds one cell per band cell: refuse a band wider than
    // the signal justifies before allocating it.
    if (band.cells() > max_band_cells(samples))
      return refine_error(fmt::format("half_bandwidth {} is too large: the band would need more than {} cells "
                                      "for {} samples",
                                      settings.half_bandwidth, max_band_cells(samples), samples));
    y.resize(samples);
    for (uint64_t s = 0; s < samples; ++s) {
      const uint64_t i = origin + s;
      y[s] = ((signal[i] - params.shift) - static_cast<float>(i) * params.drift) / params.scale;
    }
    MF_TRY(check_error_range(y, origin, levels));
    auto boundaries = refine_pass(band, y, levels, penalty, settings.continuation);
    if (!boundaries) return band_failure(boundaries.error());
    for (size_t k = 0; k < boundaries->size(); ++k) result.map[k] = (*boundaries)[k] + origin;
    if (settings.scale_iters != 0) {
      // A failed refit keeps the parameters of the pass before.
      if (auto refit = rescale(signal, result.map, levels, settings.rescale, params)) params = *refit;
    }
  }
  result.scale = params.scale;
  result.shift = params.shift;
  result.drift = params.drift;
  return result;
}

}  // namespace marrowfin
