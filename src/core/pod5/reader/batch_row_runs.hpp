// Signal batch row counts as runs of equal counts: the form a sidecar
// claims them in, kept compact until they are checked against the file.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace marrowfin {

struct BatchRowRun {
  uint64_t batches = 0;  // consecutive batches with this row count, at least 1
  uint64_t rows = 0;
  friend bool operator==(const BatchRowRun&, const BatchRowRun&) = default;
};
using BatchRowRuns = std::vector<BatchRowRun>;

// The runs as one count per batch, only when they describe exactly
// `batch_count` batches (else nothing, and nothing is allocated).
std::optional<std::vector<uint64_t>> expand_batch_rows(const BatchRowRuns& runs, uint64_t batch_count);

// Runs of a per-batch list.
BatchRowRuns batch_row_runs(const std::vector<uint64_t>& rows);

}  // namespace marrowfin
