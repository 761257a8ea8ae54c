// The decimal and run-length texts of sidecar metadata.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/pod5/reader/batch_row_runs.hpp"

namespace marrowfin {

// An unsigned 64-bit decimal: ASCII digits with one optional leading '+',
// nothing else (no sign, no space).
std::optional<uint64_t> parse_decimal_u64(std::string_view text);

// "3x100,1x37" -> runs; nothing when any piece is malformed, a run has no
// batches, or the batches add up to 2^32 or more. Runs stay runs: a text of
// a few bytes may describe billions of batches.
std::optional<BatchRowRuns> parse_signal_batch_rows(std::string_view text);

}  // namespace marrowfin
