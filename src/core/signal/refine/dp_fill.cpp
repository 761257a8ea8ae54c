#include "core/signal/refine/dp_fill.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/signal/refine/dp_kernels.hpp"

namespace marrowfin {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
// Cost of starting a base at its band start with no sample of the base before.
constexpr float kBandStartCost = 100.0f;

}  // namespace

std::array<float, 256> dwell_penalty_table(DwellPenalty penalty) {
  std::array<float, 256> pen{};
  const float t = penalty.target, w = penalty.weight;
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
  cost[0] = shift >= 1 ? prev[shift - 1] + err[0] : prev[prev_rows - 1] + kBandStartCost;
  run[0] = shift == 0 ? -1 : 0;
  const size_t diag_last = std::min(rows - 1, prev_rows - shift);  // rows with a diagonal predecessor
  for (size_t r = 1; r < rows; ++r) {
    const float g = r <= diag_last ? prev[r + shift - 1] + err[r] : kInf;
    const float h = cost[r - 1] + err[r];
    if (g <= h) {  // ties begin a new base
      cost[r] = g;
      run[r] = 0;
    } else {
      cost[r] = h;
      run[r] = run[r - 1] + 1;
    }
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

  const float start_cost = prev[P - 1] + kBandStartCost;
  std::fill_n(best_.begin(), rows, start_cost);
  std::fill_n(dwell_.begin(), rows, -1);
  const dp::CandidateArgs args{prefix_.data(), prev.data(), P,           pen_.data(), D,
                               rows,           shift,       best_.data(), dwell_.data()};
  if (use_avx512_)
    dp::score_candidates_avx512(args);
  else
    dp::score_candidates_portable(args);

  cost[0] = best_[0];
  run[0] = dwell_[0];
  for (size_t r = 1; r < rows; ++r) {
    bool continuation = shift + r >= P + D;  // no dwell of at most D samples reaches back into prev
    if (!continuation) {
      float h = best_[r];
      int32_t i = dwell_[r];
      if (r >= D) {
        const float longer = static_cast<float>(prefix_[r + 1] - prefix_[r + 1 - D]) + ucost_[r - D];
        if (h > longer) {
          h = longer;
          i = static_cast<int32_t>(D) + urun_[r - D];
        }
      }
      continuation = rule_ == ContinuationRule::absolute_threshold ? h >= kBandStartCost : h >= start_cost;
      if (!continuation) {
        cost[r] = h;
        run[r] = i;
      }
    }
    if (continuation) {
      cost[r] = err_[r] + cost[r - 1];
      run[r] = run[r - 1] + 1;
    }
  }
}

}  // namespace marrowfin
