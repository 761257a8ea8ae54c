/*
 * Reads quantiles off a sorted copy of the data, sorting once for all requested fractions.
 * compute_quantiles passes each one to quantile_linear, and a single fraction out of range fails
 * the whole call.
 */
#include "core/signal/refine/quantiles.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fmt/format.h>

#include "core/signal/median.hpp"
#include "core/signal/refine/refine_error.hpp"
#include "core/util/result.hpp"

namespace marrowfin {
namespace {

// floor/ceil of a non-negative position as an index, saturating.
size_t to_index(float v) {
  // Written negated so that NaN gives 0 too; converting NaN, or a value of 2^64 and up, to size_t
  // would be undefined.
  if (!(v > 0.0f)) return 0;
  if (v >= 18446744073709551616.0f) return SIZE_MAX;
  return static_cast<size_t>(v);
}

}  // namespace

GeneralResult<float> quantile_linear(std::span<const float> sorted, float q) {
  if (!(q >= 0.0f && q <= 1.0f)) return refine_error(fmt::format("invalid quantile value: {}", q));
  if (sorted.empty()) return refine_error("empty data for quantile calculation");
  const size_t last = sorted.size() - 1;
  // For 5 values and q = 0.3 the position is 1.2: 0.8 of rank 1 plus 0.2 of rank 2.
  const float pos = q * static_cast<float>(last);
  // f32(n - 1) can round above n - 1 for n > 2^24: keep both ranks in range.
  const size_t lo = std::min(to_index(std::floor(pos)), last);
  const size_t hi = std::min(to_index(std::ceil(pos)), last);
  // Besides saving work, this keeps an infinite value intact, since a weight of 0 times infinity
  // is NaN.
  if (lo == hi) return sorted[lo];
  const float w = pos - static_cast<float>(lo);
  return w * sorted[hi] + (1.0f - w) * sorted[lo];
}

GeneralResult<std::vector<float>> compute_quantiles(std::span<const float> data, std::span<const float> qs) {
  if (data.empty()) return refine_error("empty data for quantile calculation");
  if (qs.empty()) return refine_error("empty quantiles vector");
  std::vector<float> sorted(data.begin(), data.end());
  std::sort(sorted.begin(), sorted.end(),
            [](float a, float b) { return total_order_key(a) < total_order_key(b); });
  std::vector<float> out;
  out.reserve(qs.size());
  for (float q : qs) {
    MF_TRY_ASSIGN(float v, quantile_linear(sorted, q));
    out.push_back(v);
  }
  return out;
}

}  // namespace marrowfin
