#include "core/signal/median.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace marrowfin {

namespace {

// From this count on, a sampled pre-partition narrows the selection.
constexpr size_t kSampleMin = 1 << 16;
constexpr size_t kSampleSize = 4096;
// Sample ranks kept on each side of the target rank: about four standard
// deviations of the target's position in the sample.
constexpr size_t kSampleMargin = 128;

// The key as an unsigned number in the same order.
inline uint32_t unsigned_key(float x) { return static_cast<uint32_t>(total_order_key(x)) ^ 0x80000000u; }

bool key_less(float a, float b) { return total_order_key(a) < total_order_key(b); }

void select_in(std::span<float> values, size_t k) {
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end(), key_less);
}

// Moves the elements for which `before` holds to the front, without
// branching on the data; returns their count.
template <class Pred>
size_t partition_branchless(std::span<float> values, Pred before) {
  size_t i = 0;
  for (size_t j = 0; j < values.size(); ++j) {
    const float v = values[j];
    const bool move = before(v);
    values[j] = values[i];
    values[i] = v;
    i += move;
  }
  return i;
}

// Selection for large inputs: keys sampled across the input bracket rank k;
// two branch-free partition passes split the input into below, between and
// above the bracket, and only the part that holds rank k is selected in.
// Whatever the sample, every part is ordered against the others, so the
// result is exact; a poor sample only costs time.
void select_by_sample(std::span<float> values, size_t k) {
  const size_t n = values.size();
  std::array<uint32_t, kSampleSize> sample;
  const size_t stride = n / kSampleSize;
  uint64_t state = 0x9e3779b97f4a7c15ull;
  for (size_t i = 0; i < kSampleSize; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;  // jitter inside each stride
    sample[i] = unsigned_key(values[i * stride + (state >> 33) % stride]);
  }
  std::sort(sample.begin(), sample.end());
  const size_t r = static_cast<size_t>((static_cast<unsigned __int128>(k) * kSampleSize) / n);
  const uint32_t lo_key = sample[r > kSampleMargin ? r - kSampleMargin : 0];
  const uint32_t hi_key = sample[std::min(r + kSampleMargin, kSampleSize - 1)];

  const size_t below = partition_branchless(values, [lo_key](float x) { return unsigned_key(x) < lo_key; });
  if (k < below) return select_in(values.first(below), k);
  const size_t upto =
      below + partition_branchless(values.subspan(below), [hi_key](float x) { return unsigned_key(x) <= hi_key; });
  if (k < upto) return select_in(values.subspan(below, upto - below), k - below);
  select_in(values.subspan(upto), k - upto);
}

}  // namespace

float median_midpoint(float lower, float upper) {
  const float sum = lower + upper;
  if (std::isinf(sum) && std::isfinite(lower) && std::isfinite(upper)) [[unlikely]]
    return lower * 0.5f + upper * 0.5f;
  return sum * 0.5f;
}


float median_select(std::span<float> values) {
  const size_t n = values.size();
  if (n == 0) return 0.0f;
  const size_t k = n / 2;
  if (n < kSampleMin)
    select_in(values, k);
  else
    select_by_sample(values, k);
  const float upper = values[k];
  if (n % 2 == 1) return upper;
  // The lower half's largest number; a NaN never replaces the running value.
  float lower = -std::numeric_limits<float>::infinity();
  for (size_t i = 0; i < k; ++i) {
    if (values[i] > lower) lower = values[i];
  }
  return median_midpoint(lower, upper);
}

}  // namespace marrowfin
