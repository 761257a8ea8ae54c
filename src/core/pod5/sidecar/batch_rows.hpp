// Signal batch row counts as a sidecar stores them: runs of equal counts.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace marrowfin {

struct BatchRowRun {
  uint64_t batches = 0;  // consecutive batches with this row count, at least 1
  uint64_t rows = 0;
  friend bool operator==(const BatchRowRun&, const BatchRowRun&) = default;
};
using BatchRowRuns = std::vector<BatchRowRun>;

// An unsigned 64-bit decimal: ASCII digits with one optional leading '+',
// nothing else (no sign, no space).
std::optional<uint64_t> parse_decimal_u64(std::string_view text);

// "3x100,1x37" -> runs; nothing when any piece is malformed, a run has no
// batches, or the batches add up to 2^32 or more. Runs stay runs: a text of
// a few bytes may describe billions of batches.
std::optional<BatchRowRuns> parse_signal_batch_rows(std::string_view text);

// The runs as one count per batch, only when they describe exactly
// `batch_count` batches (else nothing, and nothing is allocated).
std::optional<std::vector<uint64_t>> expand_batch_rows(const BatchRowRuns& runs, uint64_t batch_count);

// Runs of a per-batch list.
BatchRowRuns batch_row_runs(const std::vector<uint64_t>& rows);

}  // namespace marrowfin
