#include "core/signal/refine/dp_fill.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/signal/refine/dp_kernels.hpp"

// Why the traceback always finds a path. Let a = start[i] - start[i - 1] be
// column i's shift and P the previous column's height; refine_pass refuses a
// band with a > P (columns that do not overlap), and base 0 follows a
// virtual column with shift 1.
// 1. When a >= 1, every run value the fill writes names the row u = r - run
//    at which base i begins, and row u + a - 1 of the previous column
//    exists: a dwell is scored only from such a row, a longer dwell starts
//    where the plain fill's row r - D started, whose diagonal obeys the same
//    bound, a continuation keeps the start of the row before, and row 0
//    begins after row a - 1 (run 0, even at a cost of +inf). Widening by
//    band_min_step >= 1 (2 in the preset) makes band starts strictly
//    increase, so a >= 1 for every base: from the last row of the last
//    column the traceback reads only rows inside their columns and yields
//    strictly increasing boundaries, whatever the costs, +inf and NaN
//    included.
// 2. Every cell is then reachable: row 0 from row a - 1 of the previous
//    column, row r > 0 from row r - 1. By induction over the columns each
//    cell has a real candidate of finite cost (a row with no dwell of at
//    most D samples that reaches back into the previous column takes the
//    longer dwell), provided the squared errors and penalties cannot overflow,
//    which the driver ensures by refusing input (cost_range.hpp). A row
//    takes its cheapest real candidate however costly it is, so the costs,
//    not the band's edges, decide every boundary.
// Only a band with equal starts (band_min_step 0) has a cell with no
// predecessor: row 0 of a column with shift 0, left at +inf with run -1
// (base i would begin at its band start, where base i - 1 does), which the
// traceback refuses should the cheapest path need it.
namespace marrowfin {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
// The cost of a cell that no path through the band reaches: it loses to every
// real candidate, whatever that candidate costs.
constexpr float kNoPath = kInf;
// The best-cost threshold of the absolute continuation rule.
constexpr float kAbsoluteThreshold = 100.0f;

}  // namespace

std::array<float, 256> dwell_penalty_table(DwellPenalty penalty) {
  std::array<float, 256> pen{};
  const float t = penalty.target, w = penalty.weight;
  // A weight of 0 prices no dwell, even where x / t overflows (0 * inf).
  if (w == 0.0f) return pen;
  for (size_t i = 0; i < pen.size(); ++i) {
    const auto x = static_cast<float>(i);
    pen[i] = t > x ? (w * (t - x)) * (t - x) : std::log(x / t + 1.0f) * w;
  }
  return pen;
}

size_t penalised_dwells(float target) {
  float c = std::ceil(target);
  if (!(c > 0.0f)) c = 0.0f;
  return static_cast<size_t>(std::clamp(c, 4.0f, 256.0f));
}

void fill_dp_column_scalar(float* cost, int32_t* run, size_t rows, const float* prev, size_t prev_rows,
                           const float* err, size_t shift) {
  if (rows == 0) return;
  // With shift 0 the previous base's band starts where this one does: row 0
  // has no predecessor, so no path reaches it.
  cost[0] = shift >= 1 ? prev[shift - 1] + err[0] : kNoPath;
  run[0] = shift == 0 ? -1 : 0;
  const size_t diag_last = std::min(rows - 1, prev_rows - shift);  // rows with a diagonal predecessor
  for (size_t r = 1; r <= diag_last; ++r) {
    const float g = prev[r + shift - 1] + err[r];
    const float h = cost[r - 1] + err[r];
    if (g <= h) {  // ties begin a new base
      cost[r] = g;
      run[r] = 0;
    } else {
      cost[r] = h;
      run[r] = run[r - 1] + 1;
    }
  }
  // Past the diagonal's reach a base can only go on, even at a cost of +inf.
  for (size_t r = diag_last + 1; r < rows; ++r) {
    cost[r] = cost[r - 1] + err[r];
    run[r] = run[r - 1] + 1;
  }
}

DpState::DpState(std::optional<DwellPenalty> penalty, size_t tallest, ContinuationRule rule, bool use_avx512)
    : penalty_(penalty), rule_(rule), use_avx512_(use_avx512) {
  err_.reserve(tallest);
  if (penalty_) {
    pen_ = dwell_penalty_table(*penalty_);
    dwells_ = penalised_dwells(penalty_->target);
    ucost_.reserve(tallest);
    urun_.reserve(tallest);
    prefix_.reserve(tallest + 1);
    best_.reserve(tallest);
    dwell_.reserve(tallest);
  }
}

void DpState::fill_column(std::span<float> cost, std::span<int32_t> run, std::span<const float> prev,
                          float level, std::span<const float> samples, size_t shift) {
  const size_t rows = cost.size();
  if (err_.size() < rows) err_.resize(rows);
  for (size_t r = 0; r < rows; ++r) {
    const float d = level - samples[r];
    err_[r] = d * d;
  }
  if (penalty_)
    fill_penalised(cost, run, prev, shift);
  else
    fill_dp_column_scalar(cost.data(), run.data(), rows, prev.data(), prev.size(), err_.data(), shift);
}

void DpState::fill_penalised(std::span<float> cost, std::span<int32_t> run, std::span<const float> prev,
                             size_t shift) {
  const size_t rows = cost.size();
  const size_t P = prev.size();
  const size_t D = dwells_;
  if (ucost_.size() < rows) {
    ucost_.resize(rows);
    urun_.resize(rows);
    prefix_.resize(rows + 1);
    best_.resize(rows);
    dwell_.resize(rows);
  }
  // Dwells longer than D carry no penalty: their cost comes from the plain
  // fill of the leading rows.
  if (D < rows)
    fill_dp_column_scalar(ucost_.data(), urun_.data(), rows - D, prev.data(), P, err_.data(), shift);
  prefix_[0] = 0.0;
  for (size_t k = 0; k < rows; ++k) prefix_[k + 1] = prefix_[k] + static_cast<double>(err_[k]);

  // Every row starts with no candidate: only a real one (finite cost) may
  // replace it, so no row ever prefers the band start to a real dwell.
  std::fill_n(best_.begin(), rows, kNoPath);
  std::fill_n(dwell_.begin(), rows, -1);
  const dp::CandidateArgs args{prefix_.data(), prev.data(), P,           pen_.data(), D,
                               rows,           shift,       best_.data(), dwell_.data()};
  if (use_avx512_)
    dp::score_candidates_avx512(args);
  else
    dp::score_candidates_portable(args);

  // Row 0: its only candidate is a dwell of one sample after row shift - 1
  // of the previous column. When that costs +inf or NaN the row keeps +inf
  // but still begins the base there (run 0), so that the rows going on from
  // it keep a start inside the band; with shift 0 there is no such row.
  cost[0] = best_[0];
  run[0] = shift == 0 ? -1 : 0;
  // A dwell of more than D samples ending at row r (r >= D): the plain cost
  // of row r - D and the D samples after it, with no penalty.
  auto longer_cost = [&](size_t r) {
    return static_cast<float>(prefix_[r + 1] - prefix_[r + 1 - D]) + ucost_[r - D];
  };
  auto longer_run = [&](size_t r) { return static_cast<int32_t>(D) + urun_[r - D]; };
  for (size_t r = 1; r < rows; ++r) {
    if (shift + r >= P + D) {
      // No dwell of at most D samples reaches back into prev: base i runs
      // longer than D samples here, at no penalty (r >= D, as shift <= P).
      // Going on from row r - 1 instead would carry the penalty of the dwell
      // that ended there.
      cost[r] = longer_cost(r);
      run[r] = longer_run(r);
      continue;
    }
    float h = best_[r];
    int32_t i = dwell_[r];
    if (r >= D) {
      const float longer = longer_cost(r);
      if (h > longer) {
        h = longer;
        i = longer_run(r);
      }
    }
    // A row whose candidates all cost +inf (or NaN) has none: it goes on
    // from the row before.
    const bool continuation =
        rule_ == ContinuationRule::absolute_threshold ? h >= kAbsoluteThreshold : !(h < kNoPath);
    if (continuation) {
      cost[r] = err_[r] + cost[r - 1];
      run[r] = run[r - 1] + 1;
    } else {
      cost[r] = h;
      run[r] = i;
    }
  }
}

}  // namespace marrowfin
