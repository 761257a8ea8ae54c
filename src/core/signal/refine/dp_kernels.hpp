// The candidate loop of the penalised DP fill, in a portable and an AVX-512
// form that give identical results (dp_candidates_portable.cpp,
// dp_candidates_avx512.cpp). Only plain declarations here: the AVX-512 file
// is built with its own instruction-set flags.
#pragma once

#include <cstddef>
#include <cstdint>

namespace marrowfin::dp {

// Scores, for every end row r of a column of `rows` rows and every dwell
// index j < dwells (a dwell of j + 1 samples, starting at row u = r - j),
//   cand = f32(F[r + 1] - F[u]) + prev[u + shift - 1] + pen[j]
// and keeps it in best[r] / dwell[r] when strictly below. A pair is scored
// only when its predecessor row u + shift - 1 lies in the previous column
// (0 <= u + shift - 1 < prev_rows). For each row the dwells are taken in
// increasing order, so equal costs keep the shorter dwell.
struct CandidateArgs {
  const double* prefix;  // rows + 1 prefix sums of the squared errors
  const float* prev;     // previous column's costs
  size_t prev_rows;
  const float* pen;  // penalty per dwell index
  size_t dwells;
  size_t rows;
  size_t shift;
  float* best;      // in: starting costs; out: best costs
  int32_t* dwell;   // in: starting dwell indices; out: best dwell indices
};

// Rows [row_begin, row_end), dwell indices [j_begin, j_end).
void score_candidates_portable(const CandidateArgs& a, size_t row_begin, size_t row_end, size_t j_begin,
                               size_t j_end);
inline void score_candidates_portable(const CandidateArgs& a) {
  score_candidates_portable(a, 0, a.rows, 0, a.dwells);
}

// Blocks of 16 rows with AVX-512F over the dwell indices valid for the whole
// block; every other pair through the portable loop. Call only when the
// processor has AVX-512F.
void score_candidates_avx512(const CandidateArgs& a);

}  // namespace marrowfin::dp
