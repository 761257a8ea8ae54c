#include "core/signal/median.hpp"

#include <algorithm>
#include <limits>

namespace marrowfin {

float median_select(std::span<float> values) {
  const size_t n = values.size();
  if (n == 0) return 0.0f;
  const size_t k = n / 2;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end(),
                   [](float a, float b) { return total_order_key(a) < total_order_key(b); });
  const float upper = values[k];
  if (n % 2 == 1) return upper;
  // The lower half's largest number; a NaN never replaces the running value.
  float lower = -std::numeric_limits<float>::infinity();
  for (size_t i = 0; i < k; ++i) {
    if (values[i] > lower) lower = values[i];
  }
  return (upper + lower) * 0.5f;
}

}  // namespace marrowfin
