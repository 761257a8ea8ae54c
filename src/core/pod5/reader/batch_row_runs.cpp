/*
 * Converts between per-batch row counts and runs of equal counts: 5, 5, 3 becomes the runs {2, 5}
 * and {1, 3}, which expand again only for a batch count of 3.
 */
#include "core/pod5/reader/batch_row_runs.hpp"

namespace marrowfin {

std::optional<std::vector<uint64_t>> expand_batch_rows(const BatchRowRuns& runs, uint64_t batch_count) {
  uint64_t total = 0;
  // A wrapped sum could equal batch_count by chance.
  for (const BatchRowRun& r : runs)
    if (__builtin_add_overflow(total, r.batches, &total)) return std::nullopt;
  if (total != batch_count) return std::nullopt;
  std::vector<uint64_t> rows;
  rows.reserve(total);
  for (const BatchRowRun& r : runs) rows.insert(rows.end(), r.batches, r.rows);
  return rows;
}

BatchRowRuns batch_row_runs(const std::vector<uint64_t>& rows) {
  BatchRowRuns runs;
  for (uint64_t v : rows) {
    if (!runs.empty() && runs.back().rows == v) {
      ++runs.back().batches;
    } else {
      runs.push_back({1, v});
    }
  }
  return runs;
}

}  // namespace marrowfin
