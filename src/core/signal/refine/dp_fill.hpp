// Filling the DP band one column (base) at a time. Row r of base i's column
// stands for sample start[i] + r; a cell holds the best cost of a path that
// assigns that sample to base i, and its run value: how many samples of base i
// precede it on that path (-1: base i begins at its band start, which only
// row 0 of a column whose band starts where the previous one's does says, a
// cell no path reaches). A cell that no path reaches costs +inf.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/signal/refine/settings.hpp"

namespace marrowfin {

// Penalty of a dwell of i + 1 samples, i < 256, for target T and weight w:
// w (T - i)^2 below the target, w ln(i / T + 1) from it on; 0 for w = 0.
std::array<float, 256> dwell_penalty_table(DwellPenalty penalty);

// Number of dwell lengths scored with the penalty: ceil(T) within [4, 256]
// (a negative or NaN target counts as 0).
size_t penalised_dwells(float target);

// Per-pass fill state: the penalty and scratch columns reused across the
// columns of a pass (they grow to the tallest column and never shrink).
class DpState {
 public:
  DpState(std::optional<DwellPenalty> penalty, size_t tallest, ContinuationRule rule,
          bool use_avx512);

  // Fills one column. `prev` holds the previous column's costs, `shift` is
  // start[i] - start[i - 1] (prev.size() >= shift), `samples` the normalised
  // samples of the column's rows.
  void fill_column(std::span<float> cost, std::span<int32_t> run, std::span<const float> prev, float level,
                   std::span<const float> samples, size_t shift);

 private:
  void fill_penalised(std::span<float> cost, std::span<int32_t> run, std::span<const float> prev,
                      size_t shift);

  std::optional<DwellPenalty> penalty_;
  std::array<float, 256> pen_{};
  size_t dwells_ = 0;
  ContinuationRule rule_;
  bool use_avx512_;
  std::vector<float> err_;  // squared error per row
  std::vector<float> ucost_;
  std::vector<int32_t> urun_;
  std::vector<double> prefix_;
  std::vector<float> best_;
  std::vector<int32_t> dwell_;
};

// The plain fill (no penalty) of rows [0, rows) from squared errors `err`.
void fill_dp_column_scalar(float* cost, int32_t* run, size_t rows, const float* prev, size_t prev_rows,
                           const float* err, size_t shift);

}  // namespace marrowfin
