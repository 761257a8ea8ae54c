// The candidate loop of the penalised DP fill in plain C++: the reference
// the AVX-512 kernel is tested against.
#include "core/signal/refine/dp_kernels.hpp"

#include <algorithm>

namespace marrowfin::dp {

void score_candidates_portable(const CandidateArgs& a, size_t row_begin, size_t row_end, size_t j_begin,
                               size_t j_end) {
  // u >= 1 when shift is 0 (the predecessor row u - 1 must exist); always
  // u + shift <= prev_rows.
  const size_t min_start = a.shift == 0 ? 1 : 0;
  for (size_t r = row_begin; r < row_end; ++r) {
    if (r < min_start) continue;
    const size_t j_last = std::min(j_end, r - min_start + 1);  // j <= r - min_start
    const size_t j_reach = r + a.shift > a.prev_rows ? r + a.shift - a.prev_rows : 0;  // j >= r + shift - P
    const size_t j_first = std::max(j_begin, j_reach);
    const double end_sum = a.prefix[r + 1];
    float best = a.best[r];
    int32_t dwell = a.dwell[r];
    for (size_t j = j_first; j < j_last; ++j) {
      const size_t u = r - j;
      const float cand = static_cast<float>(end_sum - a.prefix[u]) + a.prev[u + a.shift - 1] + a.pen[j];
      if (cand < best) {
        best = cand;
        dwell = static_cast<int32_t>(j);
      }
    }
    a.best[r] = best;
    a.dwell[r] = dwell;
  }
}

}  // namespace marrowfin::dp
