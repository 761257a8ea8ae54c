// The band of a refinement pass: for every base the range of samples it may
// occupy, built around the current map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/util/general_error.hpp"

namespace marrowfin {

// Sample ranges [start[i], end[i]) per base, relative to the map's first
// boundary. Column i of the DP has end[i] - start[i] rows.
struct SequenceBand {
  std::vector<uint64_t> start;
  std::vector<uint64_t> end;
  size_t bases() const { return start.size(); }
  uint64_t width(size_t i) const { return end[i] - start[i]; }
  // Number of DP cells (the sum of the widths), saturating at 2^64 - 1.
  uint64_t cells() const;
};

// Fails unless a map of `map_size` boundaries fits `n` bases (n + 1 of them).
GeneralResult<void> check_map_length(size_t map_size, size_t n);

// The band of half width `half_bandwidth` bases around the relative map
// `rel` (rel[0] = 0, rel[n] = number of samples), widened so that each base
// may start `min_step` samples earlier and end `min_step` later than its
// neighbour. Fails on a map of the wrong length, a zero half width, and a
// band with an empty region.
GeneralResult<SequenceBand> fixed_band(std::span<const uint64_t> rel, size_t n, size_t half_bandwidth,
                                       size_t min_step);

// The steps of fixed_band, for tests: the band before widening (rel of
// length n + 1 covering at least one sample, half_bandwidth > 0), and the
// widening.
GeneralResult<SequenceBand> unwidened_band(std::span<const uint64_t> rel, size_t n, size_t half_bandwidth);
void widen_band(SequenceBand& band, size_t min_step);

}  // namespace marrowfin
