// AVX-512F only (the file is also built with BW enabled; nothing here uses it).
#include <immintrin.h>

// gcc 12 reports the deliberately undefined upper lanes of its own
// conversion and insert intrinsics as maybe-uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <algorithm>

#include "core/signal/refine/dp_kernels.hpp"

namespace marrowfin::dp {
namespace {

// f32(F[r + 1] - F[r - j]) for the 16 rows starting at r0, in f64 then
// converted, as the portable loop does.
inline __m512 segment_sums(const double* end_sums, const double* start_sums) {
  const __m512d lo = _mm512_sub_pd(_mm512_loadu_pd(end_sums), _mm512_loadu_pd(start_sums));
  const __m512d hi = _mm512_sub_pd(_mm512_loadu_pd(end_sums + 8), _mm512_loadu_pd(start_sums + 8));
  const __m256 lo32 = _mm512_cvtpd_ps(lo);
  const __m256 hi32 = _mm512_cvtpd_ps(hi);
  const __m512d joined = _mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_castps_pd(lo32)), _mm256_castps_pd(hi32), 1);
  return _mm512_castpd_ps(joined);
}

}  // namespace

void score_candidates_avx512(const CandidateArgs& a) {
  constexpr size_t kLanes = 16;
  const size_t min_start = a.shift == 0 ? 1 : 0;
  size_t r0 = 0;
  for (; r0 + kLanes <= a.rows; r0 += kLanes) {
    // Dwell indices valid for every row of the block: j <= r0 - min_start
    // (first row) and r0 + 15 - j + shift <= prev_rows (last row).
    const size_t r_last = r0 + kLanes - 1;
    const size_t j_lo = r_last + a.shift > a.prev_rows ? r_last + a.shift - a.prev_rows : 0;
    const size_t j_end = r0 >= min_start ? std::min(a.dwells, r0 - min_start + 1) : 0;
    if (j_lo >= j_end) {
      score_candidates_portable(a, r0, r0 + kLanes, 0, a.dwells);
      continue;
    }
    score_candidates_portable(a, r0, r0 + kLanes, 0, j_lo);
    __m512 best = _mm512_loadu_ps(a.best + r0);
    __m512i dwell = _mm512_loadu_si512(a.dwell + r0);
    const double* end_sums = a.prefix + r0 + 1;
    for (size_t j = j_lo; j < j_end; ++j) {
      const size_t u0 = r0 - j;
      const __m512 seg = segment_sums(end_sums, a.prefix + u0);
      const __m512 prev = _mm512_loadu_ps(a.prev + u0 + a.shift - 1);
      const __m512 cand = _mm512_add_ps(_mm512_add_ps(seg, prev), _mm512_set1_ps(a.pen[j]));
      const __mmask16 better = _mm512_cmp_ps_mask(cand, best, _CMP_LT_OQ);  // false on NaN
      best = _mm512_mask_mov_ps(best, better, cand);
      dwell = _mm512_mask_mov_epi32(dwell, better, _mm512_set1_epi32(static_cast<int32_t>(j)));
    }
    _mm512_storeu_ps(a.best + r0, best);
    _mm512_storeu_si512(a.dwell + r0, dwell);
    score_candidates_portable(a, r0, r0 + kLanes, j_end, a.dwells);
  }
  score_candidates_portable(a, r0, a.rows, 0, a.dwells);
}

}  // namespace marrowfin::dp
