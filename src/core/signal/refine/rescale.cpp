/*
 * Fits the straight line that takes raw signal to expected levels, in two ways. The rough fit
 * pairs quantiles of the signal with the same quantiles of the levels, so it does not need each
 * base to sit on its own samples yet. The later fit pairs every kept base's mean sample with that
 * base's level, so it depends on the map being good, and it starts from the parameters passed in.
 * Neither keeps state between calls, and unusable input comes back as an error result.
 */
#include "core/signal/refine/rescale.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "core/signal/refine/quantiles.hpp"
#include "core/signal/refine/refine_error.hpp"
#include "core/util/result.hpp"

namespace marrowfin {
namespace {

// floor((a + b) / 2) without overflow.
uint64_t midpoint(uint64_t a, uint64_t b) { return a / 2 + b / 2 + (a & b & 1); }

}  // namespace

std::vector<float> base_midpoint_values(std::span<const uint64_t> map, std::span<const float> signal,
                                        float shift, float scale, size_t skip, size_t take) {
  std::vector<float> out;
  size_t seen = 0;
  for (size_t k = 0; k + 1 < map.size() && out.size() < take; ++k) {
    // Boundaries 10 and 15 give 5 + 7 + 0 = 12.
    const uint64_t mid = midpoint(map[k], map[k + 1]);
    if (mid >= signal.size()) continue;
    if (seen++ < skip) continue;
    out.push_back((signal[mid] - shift) / scale);
  }
  return out;
}

GeneralResult<ScaleShift> rough_rescale(std::span<const float> signal, std::span<const uint64_t> map,
                                        std::span<const float> levels, const RefineSettings& settings) {
  const size_t n = levels.size();
  // Clip both ends only when at least two values are left for the fit
  // (n >= 2 * clip + 2, without overflow): a fit through a single value has
  // no slope, and would silently keep scale 1 and shift 0.
  const size_t clip = settings.rough_clip < n / 2 ? settings.rough_clip : 0;
  // At least 2 whenever clipping applies: with a clip of 10, n = 22 keeps 2, while n = 21 is not
  // clipped and keeps 21.
  const size_t keep = n - 2 * clip;
  std::vector<float> values;
  if (settings.rough_source == RoughSource::base_midpoints) {
    // Shift 0 and scale 1 leave the samples raw, and the same clip and keep trim the levels below,
    // so both sides lose the same ends.
    values = base_midpoint_values(map, signal, 0.0f, 1.0f, clip, keep);
  } else {
    if (map.empty()) return refine_error("empty seq_to_signal_map");
    const uint64_t s0 = std::min<uint64_t>(map.front(), signal.size());
    const uint64_t s1 = std::min<uint64_t>(map.back(), signal.size());
    // Here the clip counts samples, not bases: s0 = 100, s1 = 200, clip 10 and keep 50 take
    // samples 110 to 159. The test also keeps the unsigned subtraction from wrapping.
    if (s1 > s0 + clip) {
      const uint64_t count = std::min<uint64_t>(s1 - s0 - clip, keep);
      values.assign(signal.begin() + static_cast<ptrdiff_t>(s0 + clip),
                    signal.begin() + static_cast<ptrdiff_t>(s0 + clip + count));
    }
  }
  const auto level_values = levels.subspan(clip, keep);
  // The two sides may differ in length; taking the same quantiles of each gives lists that pair up
  // by position.
  MF_TRY_ASSIGN(auto qs_signal, compute_quantiles(values, settings.rough_quantiles));
  MF_TRY_ASSIGN(auto qs_levels, compute_quantiles(level_values, settings.rough_quantiles));
  switch (settings.rough_mode) {
    case RoughMode::theil_sen:
      return theil_sen(qs_signal, qs_levels, 0, std::nullopt, ScaleShift{});
    case RoughMode::least_squares:
    case RoughMode::off:
      break;
  }
  return least_squares(qs_signal, qs_levels, ScaleShift{});
}

GeneralResult<RescaleParams> rescale(std::span<const float> signal, std::span<const uint64_t> map,
                                     std::span<const float> levels, const InterPassRescale& settings,
                                     RescaleParams p) {
  const size_t n = levels.size();
  // The empty test comes first because size() - 1 would wrap on an empty map.
  if (map.empty() || n != map.size() - 1)
    return refine_error(fmt::format("rescale: levels length {} != map_len - 1 ({})", n,
                                    static_cast<int64_t>(map.size()) - 1));
  // The refinement only hands over maps inside the signal; refuse others
  // rather than read past it.
  for (size_t k = 0; k < n; ++k) {
    if (map[k] > map[k + 1] || map[k + 1] > signal.size())
      return refine_error("rescale: map is not an increasing map inside the signal");
  }
  std::vector<float> dwell(n);
  for (size_t i = 0; i < n; ++i) dwell[i] = static_cast<float>(map[i + 1] - map[i]);
  if (n < settings.min_filtered)
    return refine_error(
        fmt::format("rescale: too few bases ({}) for min_filtered ({})", n, settings.min_filtered));
  // Ensures 2 * truncation does not exceed n, so the subtraction for kept cannot wrap.
  if (n / 2 < settings.truncation)
    return refine_error(
        fmt::format("rescale: too few bases ({}) for truncation ({})", n, settings.truncation));
  const size_t kept = n - 2 * settings.truncation;
  if (kept < settings.min_filtered)
    return refine_error(fmt::format("rescale: too few bases after truncation ({}) for min_filtered ({})",
                                    kept, settings.min_filtered));
  const float qs[2] = {settings.dwell_q_lo, settings.dwell_q_hi};
  // Quantiles and mean level are taken over all bases, including those the truncation drops
  // afterwards.
  MF_TRY_ASSIGN(auto bounds, compute_quantiles(dwell, qs));
  const float lo = bounds[0], hi = bounds[1];
  float level_sum = -0.0f;
  for (float v : levels) level_sum += v;
  const float mean_level = level_sum / static_cast<float>(n);

  std::vector<float> means, kept_levels, times;
  for (size_t i = settings.truncation; i < n - settings.truncation; ++i) {
    // Both dwell limits are strict, so a base without samples never reaches the division by its
    // dwell while lo is not negative. When all dwells are equal, no base passes and the count
    // check after the loop refuses the fit.
    if (!(lo < dwell[i] && dwell[i] < hi && std::fabs(levels[i] - mean_level) > settings.min_level_deviation))
      continue;
    float s = -0.0f;
    for (uint64_t k = map[i]; k < map[i + 1]; ++k) s += signal[k];
    means.push_back(s / dwell[i]);
    kept_levels.push_back(levels[i]);
    times.push_back(static_cast<float>(map[i] + map[i + 1]) * 0.5f);
  }
  if (means.size() < settings.min_filtered)
    return refine_error(fmt::format("rescale: too few bases passed filtering ({}) for min_filtered ({})",
                                    means.size(), settings.min_filtered));
  std::vector<float> x(means.size());
  // Undoes the current parameters, so the fit sees values already near level units: mean 90, shift
  // 50, drift 0.1, time 100 and scale 10 give (40 - 10) / 10 = 3.
  for (size_t i = 0; i < x.size(); ++i) x[i] = ((means[i] - p.shift) - times[i] * p.drift) / p.scale;
  if (settings.kind == InterPassRescale::Kind::theil_sen_with_drift)
    return theil_sen_with_drift(x, times, kept_levels, settings.max_points, settings.seed, p);
  return least_squares_with_drift(x, times, kept_levels, p);
}

}  // namespace marrowfin
