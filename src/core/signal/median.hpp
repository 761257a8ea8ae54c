// The one median routine of the signal code: selection under the IEEE 754
// total order, no sort.
#pragma once

#include <bit>
#include <cstdint>
#include <span>

namespace marrowfin {

// The key that orders single-precision values by the IEEE 754 total order
// when compared as signed integers: negative NaN < -inf < ... < -0 < +0 < ...
// < +inf < positive NaN. Negative values get their 31 low bits flipped.
inline int32_t total_order_key(float x) {
  int32_t bits = std::bit_cast<int32_t>(x);
  return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

// The median of `values`, which are reordered in place (pass a scratch copy
// when the order matters). The element of rank n/2 under the total order is
// selected; an even count averages it with the largest value below it,
// skipping NaN (negative infinity when that half holds only NaN). All in
// single precision, the average without overflow for two finite values of
// one sign near the float32 limit; an empty span gives 0.0.
float median_select(std::span<float> values);

// The average of the two middle values of an even count, as median_select
// takes it: (lower + upper) * 0.5 in single precision. Where that sum
// overflows while both values are finite, they share a sign and are both at
// least 2^103, so their halves are exact and add up without overflow to the
// same rounding of the true midpoint; everywhere else the result is the
// sum's, bit for bit.
float median_midpoint(float lower, float upper);

}  // namespace marrowfin
