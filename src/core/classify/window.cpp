#include "core/classify/window.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>

#include <fmt/format.h>

#include "core/signal/median.hpp"
#include "core/util/quote.hpp"

namespace marrowfin {
namespace {

using i128 = __int128;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A read whose MAD is at most 0.001 pA counts as flat and is only centred;
// any other read is divided by the scale mad_normalize divides it by.
SignalNormalisation from_median_mad(float median, float mad) {
  SignalNormalisation out;
  out.median = median;
  out.scale = mad > 0.001f ? mad_scale(mad) : 1.0;
  return out;
}

// Dwell, mean and std of every span from the normalised samples y(j), which
// are summed in double precision.
template <class Normalised>
void fill_span_features(std::vector<float>& row, int64_t n, std::span<const SampleSpan> offset_spans,
                        std::span<const float> z, Normalised y) {
  for (size_t i = 0; i < offset_spans.size(); ++i) {
    const auto [s, e] = offset_spans[i];
    if (!(0 <= s && s < e && e <= n)) continue;
    const int64_t len = e - s;
    double sum = 0.0;
    for (int64_t j = s; j < e; ++j) sum += y(j);
    const double mean = sum / static_cast<double>(len);
    double squares = 0.0;
    for (int64_t j = s; j < e; ++j) {
      const double d = y(j) - mean;
      squares += d * d;
    }
    row[4 * i] = static_cast<float>(len);
    row[4 * i + 1] = static_cast<float>(mean);
    row[4 * i + 2] = static_cast<float>(std::sqrt(squares / static_cast<double>(len)));
    if (i < z.size() && std::isfinite(z[i])) row[4 * i + 3] = static_cast<float>(mean) - z[i];
  }
}

}  // namespace

GeneralResult<WindowShape> window_shape(int64_t left, int64_t right, std::string_view justify) {
  WindowShape shape{left, right, BaseJustify::Start};
  if (justify == "start") {
    shape.justify = BaseJustify::Start;
  } else if (justify == "center") {
    shape.justify = BaseJustify::Center;
  } else if (justify == "end") {
    shape.justify = BaseJustify::End;
  } else {
    return std::unexpected(GeneralError("base_justify must be start|center|end, got " + quoted(justify)));
  }
  if (left < 0 || right < 1) return std::unexpected(GeneralError("left >= 0 and right > 0 required"));
  // Every surviving read gets a window of left + right floats: a width that
  // overflows or that no block could hold is refused before any signal is read.
  constexpr int64_t kMaxFloats = std::numeric_limits<std::ptrdiff_t>::max() / static_cast<int64_t>(sizeof(float));
  int64_t width = 0;
  if (__builtin_add_overflow(left, right, &width) || width > kMaxFloats)
    return std::unexpected(GeneralError(fmt::format("left + right is too large for a window: {} + {}", left, right)));
  return shape;
}

std::optional<std::vector<float>> signal_window(std::span<const float> pa, const ReadCoordinates& coords,
                                                int64_t left, int64_t right, BaseJustify justify) {
  const i128 n = static_cast<i128>(pa.size());
  const i128 dwell = std::max<int64_t>(coords.junction_dwell, 0);
  const i128 shift = justify == BaseJustify::Start ? 0 : justify == BaseJustify::Center ? dwell / 2 : dwell;
  // Exact arithmetic: the anchor and window ends can lie far outside int64.
  const i128 anchor = static_cast<i128>(coords.junction_start) + shift;
  const i128 ws = anchor - left;
  const i128 we = anchor + right;
  const i128 real = std::min(we, n) - std::max<i128>(ws, 0);
  if (real < right) return std::nullopt;

  const size_t width = static_cast<size_t>(left) + static_cast<size_t>(right);
  std::vector<float> window(width, kNaN);
  // The real part [max(ws, 0), min(we, n)) lands at j = sample - ws; samples
  // before the common-arm start stay NaN.
  const i128 first = std::max<i128>({ws, 0, static_cast<i128>(coords.common_start)});
  const i128 last = std::min(we, n);
  for (i128 s = first; s < last; ++s) window[static_cast<size_t>(s - ws)] = pa[static_cast<size_t>(s)];
  return window;
}

SignalNormalisation median_mad_scale(std::span<const float> pa) {
  std::vector<float> scratch;
  const MedianMad mm = median_and_mad(pa, scratch);
  return from_median_mad(mm.median, mm.mad);
}

SignalNormalisation median_mad_scale(std::span<const int16_t> raw, std::span<const float> pa, float offset,
                                     float scale) {
  // Ranks of the raw values carry over to the calibrated ones only when the
  // calibration is finite and increasing.
  auto calibrate = [&](int32_t v) { return (static_cast<float>(v) + offset) * scale; };
  if (!(std::isfinite(offset) && std::isfinite(scale) && scale > 0.0f) || raw.empty() ||
      !std::isfinite(calibrate(-32768)) || !std::isfinite(calibrate(32767))) {
    return median_mad_scale(pa);
  }
  // Bins cover only the values present, so short reads of a narrow range
  // pay for their own range, not for all 65,536 int16 values.
  const auto [min_it, max_it] = std::minmax_element(raw.begin(), raw.end());
  const int32_t lo = *min_it, hi = *max_it;
  std::vector<uint32_t> counts(static_cast<size_t>(hi - lo) + 1, 0);
  for (int16_t v : raw) ++counts[static_cast<size_t>(v - lo)];
  auto count_of = [&](int32_t v) { return counts[static_cast<size_t>(v - lo)]; };
  // Sample of rank `rank` (0-based) in ascending order, as a raw value.
  auto value_of_rank = [&](uint64_t rank) {
    uint64_t seen = 0;
    for (int32_t v = lo; v < hi; ++v) {
      seen += count_of(v);
      if (seen > rank) return v;
    }
    return hi;
  };
  const uint64_t n = raw.size();
  const int32_t upper = value_of_rank(n / 2);
  float median = calibrate(upper);
  if (n % 2 == 0) median = median_midpoint(calibrate(value_of_rank(n / 2 - 1)), median);  // as median_select

  // Deviations |pA - median| as two runs that rise away from the median:
  // values at or above it going up, values below it going down. Merging them
  // by deviation gives the deviations in ascending order without sorting.
  auto deviation = [&](int32_t v) { return std::fabs(calibrate(v) - median); };
  int32_t up = upper;
  while (up > lo && calibrate(up - 1) >= median) --up;
  const int32_t down = up - 1;
  auto deviation_of_rank = [&](uint64_t rank) {
    uint64_t seen = 0;
    int32_t u = up, d = down;
    for (;;) {
      const bool take_up = u <= hi && (d < lo || deviation(u) <= deviation(d));
      const int32_t v = take_up ? u++ : d--;
      seen += count_of(v);
      if (seen > rank) return deviation(v);
    }
  };
  float mad = deviation_of_rank(n / 2);
  if (n % 2 == 0) mad = median_midpoint(deviation_of_rank(n / 2 - 1), mad);
  return from_median_mad(median, mad);
}

std::vector<float> feature_grid_at(std::span<const float> pa, SignalNormalisation norm,
                                   std::span<const SampleSpan> offset_spans, std::span<const float> z) {
  std::vector<float> row(4 * offset_spans.size(), kNaN);
  const int64_t n = static_cast<int64_t>(pa.size());
  if (norm.single_precision()) {
    const float m = norm.median, scale = static_cast<float>(norm.scale);
    fill_span_features(row, n, offset_spans, z,
                       [&](int64_t j) { return (pa[static_cast<size_t>(j)] - m) / scale; });
  } else {
    fill_span_features(row, n, offset_spans, z, [&](int64_t j) { return norm(pa[static_cast<size_t>(j)]); });
  }
  return row;
}

std::vector<std::optional<uint64_t>> offset_bases(const AnchoredRead& read, std::span<const int32_t> offsets,
                                                  bool count_mode, uint32_t count_arm_bases) {
  const size_t n = std::min(offsets.size(), read.offset_queries.size());
  std::vector<std::optional<uint64_t>> out(n);
  for (size_t i = 0; i < n; ++i) {
    const int32_t o = offsets[i];
    if (count_mode && o > 0) {
      if (static_cast<uint32_t>(o) <= count_arm_bases) out[i] = read.anchor_query + static_cast<uint64_t>(o);
    } else if (read.offset_queries[i] >= 0) {
      out[i] = static_cast<uint64_t>(read.offset_queries[i]);
    }
  }
  return out;
}

std::vector<float> zscore_finite(std::span<const float> levels, std::span<const std::optional<uint64_t>> bases,
                                 uint64_t base_count) {
  std::vector<float> z(bases.size(), kNaN);
  auto usable = [](float v) { return std::isfinite(v) && v != 0.0f; };
  double sum = 0.0;
  uint64_t count = 0;
  for (float v : levels)
    if (usable(v)) sum += v, ++count;
  if (count < 20) return z;
  const double mean = sum / static_cast<double>(count);
  double squares = 0.0;
  for (float v : levels)
    if (usable(v)) squares += (v - mean) * (v - mean);
  const double variance = squares / static_cast<double>(count);
  if (variance == 0.0) return z;
  const double sd = std::sqrt(variance);
  const uint64_t limit = std::min<uint64_t>(levels.size(), base_count);
  for (size_t i = 0; i < bases.size(); ++i) {
    if (!bases[i] || *bases[i] >= limit) continue;
    const float level = levels[*bases[i]];
    if (usable(level)) z[i] = static_cast<float>((level - mean) / sd);
  }
  return z;
}

}  // namespace marrowfin
