// Boundaries from the run values of a filled band.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/signal/refine/bands.hpp"
#include "core/util/general_error.hpp"

namespace marrowfin {

// Relative boundaries b_0 = 0 ... b_n = end[n - 1], read from the run matrix
// (column i at offsets[i]) from the last base down. Base 0's column is never
// consulted. Fails when a traced row falls outside its column, which only
// non-finite costs can cause.
GeneralResult<std::vector<uint64_t>> traceback_boundaries(const SequenceBand& band,
                                                          std::span<const size_t> offsets,
                                                          std::span<const int32_t> runs);

}  // namespace marrowfin
