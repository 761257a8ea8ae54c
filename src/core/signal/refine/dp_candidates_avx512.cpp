// The candidate loop of the penalised DP fill with AVX-512F, 16 rows a block
// (the file is also built with BW enabled; nothing here uses it).
#include <immintrin.h>

#include <algorithm>

#include "core/signal/refine/dp_kernels.hpp"

// gcc 12 reports the deliberately undefined upper lanes of its own
// conversion and insert intrinsics as maybe-uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace marrowfin::dp {
namespace {

constexpr int64_t kLanes = 16;

// Two f64 differences converted to one f32 vector, as the portable loop does.
inline __m512 to_f32(__m512d lo, __m512d hi) {
  const __m256 lo32 = _mm512_cvtpd_ps(lo);
  const __m256 hi32 = _mm512_cvtpd_ps(hi);
  return _mm512_castpd_ps(
      _mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_castps_pd(lo32)), _mm256_castps_pd(hi32), 1));
}

struct Block {
  __m512 best;
  __m512i dwell;
};

// One dwell index j for the 16 rows of a block whose valid rows are all of
// them: plain loads.
inline void score_full(Block& b, const CandidateArgs& a, int64_t r0, int64_t j) {
  const double* end_sums = a.prefix + r0 + 1;
  const double* start_sums = a.prefix + (r0 - j);
  const __m512 seg = to_f32(_mm512_sub_pd(_mm512_loadu_pd(end_sums), _mm512_loadu_pd(start_sums)),
                            _mm512_sub_pd(_mm512_loadu_pd(end_sums + 8), _mm512_loadu_pd(start_sums + 8)));
  const __m512 prev = _mm512_loadu_ps(a.prev + (r0 - j + static_cast<int64_t>(a.shift) - 1));
  const __m512 cand = _mm512_add_ps(_mm512_add_ps(seg, prev), _mm512_set1_ps(a.pen[j]));
  const __mmask16 better = _mm512_cmp_ps_mask(cand, b.best, _CMP_LT_OQ);  // false on NaN
  b.best = _mm512_mask_mov_ps(b.best, better, cand);
  b.dwell = _mm512_mask_mov_epi32(b.dwell, better, _mm512_set1_epi32(static_cast<int32_t>(j)));
}

// One dwell index for the valid lanes [lo, hi] of a block only: expanding
// loads read exactly the valid rows' inputs, nothing outside the arrays.
inline void score_partial(Block& b, const CandidateArgs& a, int64_t r0, int64_t j, int64_t lo, int64_t hi) {
  const auto mask = static_cast<__mmask16>(((1u << (hi + 1)) - 1) & ~((1u << lo) - 1));
  const auto mask_lo = static_cast<__mmask8>(mask & 0xFF);
  const auto mask_hi = static_cast<__mmask8>(mask >> 8);
  const int64_t first = r0 + lo;  // row of the first valid lane
  const double* end_sums = a.prefix + first + 1;
  const double* start_sums = a.prefix + (first - j);
  const int in_low = __builtin_popcount(mask_lo);
  const __m512d d_lo = _mm512_sub_pd(_mm512_maskz_expandloadu_pd(mask_lo, end_sums),
                                     _mm512_maskz_expandloadu_pd(mask_lo, start_sums));
  const __m512d d_hi = _mm512_sub_pd(_mm512_maskz_expandloadu_pd(mask_hi, end_sums + in_low),
                                     _mm512_maskz_expandloadu_pd(mask_hi, start_sums + in_low));
  const float* prev_rows = a.prev + (first - j + static_cast<int64_t>(a.shift) - 1);
  const __m512 prev = _mm512_maskz_expandloadu_ps(mask, prev_rows);
  const __m512 cand = _mm512_add_ps(_mm512_add_ps(to_f32(d_lo, d_hi), prev), _mm512_set1_ps(a.pen[j]));
  const __mmask16 better = _mm512_mask_cmp_ps_mask(mask, cand, b.best, _CMP_LT_OQ);
  b.best = _mm512_mask_mov_ps(b.best, better, cand);
  b.dwell = _mm512_mask_mov_epi32(b.dwell, better, _mm512_set1_epi32(static_cast<int32_t>(j)));
}

}  // namespace

void score_candidates_avx512(const CandidateArgs& a) {
  const auto rows = static_cast<int64_t>(a.rows);
  const auto prev_rows = static_cast<int64_t>(a.prev_rows);
  const auto shift = static_cast<int64_t>(a.shift);
  const auto dwells = static_cast<int64_t>(a.dwells);
  const int64_t min_start = shift == 0 ? 1 : 0;
  for (int64_t r0 = 0; r0 < rows; r0 += kLanes) {
    const int64_t lanes = std::min(kLanes, rows - r0);
    const auto live = static_cast<__mmask16>((1u << lanes) - 1);
    Block b{_mm512_maskz_loadu_ps(live, a.best + r0), _mm512_maskz_loadu_epi32(live, a.dwell + r0)};
    // Row r = r0 + lane takes dwell j when r - j >= min_start and
    // r - j + shift <= prev_rows: a contiguous range of lanes per j.
    for (int64_t j = 0; j < dwells; ++j) {
      const int64_t lo = std::max<int64_t>(0, j + min_start - r0);
      const int64_t hi = std::min({lanes - 1, prev_rows + j - shift - r0});
      if (lo > hi) continue;
      if (lo == 0 && hi == kLanes - 1)
        score_full(b, a, r0, j);
      else
        score_partial(b, a, r0, j, lo, hi);
    }
    _mm512_mask_storeu_ps(a.best + r0, live, b.best);
    _mm512_mask_storeu_epi32(a.dwell + r0, live, b.dwell);
  }
}

}  // namespace marrowfin::dp
