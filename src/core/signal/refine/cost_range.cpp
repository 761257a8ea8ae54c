#include "core/signal/refine/cost_range.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <fmt/format.h>

#include "core/signal/refine/dp_fill.hpp"
#include "core/signal/refine/refine_error.hpp"

namespace marrowfin {
namespace {

// The most that rounding can raise an f32 sum of nonnegative terms along one
// path: (1 + 2^-24)^k <= e^(k 2^-24) for the k additions of a pass of
// `samples` samples and `bases` bases (one per sample, three per base), and
// (1 + 2^-24)^3 for the rounding of each squared error itself.
double rounding_growth(uint64_t samples, size_t bases) {
  const double additions = static_cast<double>(samples) + 3.0 * static_cast<double>(bases) + 3.0;
  return std::exp(additions * 0x1p-24);
}

// What to change in a given target and weight whose penalty table overflows,
// judged by the entry `j` that overflows first (or the largest): below the
// target the penalty w (T - j)^2 falls with both; from the target on it is
// w ln(j / T + 1), which only a larger target brings back from an
// overflowed j / T, and otherwise only a smaller weight lowers much.
const char* penalty_advice(const DwellPenalty& penalty, size_t j) {
  const auto x = static_cast<float>(j);
  if (penalty.target > x) return "give a smaller dwell_target or dwell_weight";
  if (!std::isfinite(x / penalty.target + 1.0f)) return "give a larger dwell_target";
  return "give a smaller dwell_weight";
}

}  // namespace

GeneralResult<void> check_penalty_range(const DwellPenalty& penalty, bool target_given, size_t bases,
                                        uint64_t samples) {
  const auto table = dwell_penalty_table(penalty);
  const size_t scored = penalised_dwells(penalty.target);
  // The entry that decides: the first that is not finite (a tiny target
  // overflows x / T), else the largest.
  size_t worst = 0;
  for (size_t j = 0; j < scored; ++j) {
    if (!std::isfinite(table[j])) {
      worst = j;
      break;
    }
    if (table[j] > table[worst]) worst = j;
  }
  const double largest = table[worst];
  const double bound = largest * static_cast<double>(bases) * rounding_growth(samples, bases);
  if (bound < kHalfFloatRange) return {};  // false for +inf and NaN
  if (target_given)
    return refine_error(fmt::format("dwell_target {} with dwell_weight {} makes dwell penalties that overflow "
                                    "float32 over {} bases; {}",
                                    penalty.target, penalty.weight, bases, penalty_advice(penalty, worst)));
  return refine_error(fmt::format("dwell_weight {} with the per-read dwell target {} makes dwell penalties that "
                                  "overflow float32 over {} bases; give a smaller dwell_weight",
                                  penalty.weight, penalty.target, bases));
}

GeneralResult<void> check_error_range(std::span<const float> y, uint64_t origin, std::span<const float> levels) {
  const auto [lo_it, hi_it] = std::minmax_element(levels.begin(), levels.end());
  // A sample's squared error against the farther of the extreme levels,
  // (|v - mid| + half)^2, bounds it against any level its band may hold.
  const double lo = *lo_it, hi = *hi_it;
  const double mid = (lo + hi) / 2.0, half = (hi - lo) / 2.0;
  auto bound = [&](float v) {
    const double d = std::abs(static_cast<double>(v) - mid) + half;
    return d * d;
  };
  // Four partial sums, so that the loop runs in vector registers; NaN
  // propagates into the total.
  std::array<double, 4> partial{};
  size_t s = 0;
  for (; s + 4 <= y.size(); s += 4)
    for (size_t k = 0; k < 4; ++k) partial[k] += bound(y[s + k]);
  for (; s < y.size(); ++s) partial[0] += bound(y[s]);
  const double total = (partial[0] + partial[1]) + (partial[2] + partial[3]);
  if (total * rounding_growth(y.size(), levels.size()) < kHalfFloatRange) return {};
  // The sample to name: the farthest from the levels, or the first NaN.
  size_t worst = 0;
  for (size_t k = 1; k < y.size(); ++k) {
    if (std::isnan(y[worst])) break;
    if (std::isnan(y[k]) || bound(y[k]) > bound(y[worst])) worst = k;
  }
  return refine_error(fmt::format("the signal, brought to the scale of expected_levels ({} to {}), reaches {} at "
                                  "signal[{}]: its squared differences from the levels over {} samples could "
                                  "overflow float32; give a normalised signal and levels on its scale",
                                  *lo_it, *hi_it, y[worst], origin + worst, y.size()));
}

}  // namespace marrowfin
