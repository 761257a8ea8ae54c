// Synthetic reads with a known boundary map for the refinement tests and
// benchmarks: levels N(0, 1), dwells 1 + Poisson(9), Gaussian noise.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace marrowfin_test {

struct SyntheticRead {
  std::vector<float> signal;
  std::vector<float> levels;
  std::vector<uint64_t> truth;  // n + 1 boundaries
};

inline SyntheticRead synthetic_read(size_t bases, float noise, uint32_t seed, float scale = 1.0f,
                                    float shift = 0.0f) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> level(0.0f, 1.0f), jitter(0.0f, noise);
  std::poisson_distribution<int> dwell(9.0);
  SyntheticRead r;
  r.truth.push_back(0);
  for (size_t i = 0; i < bases; ++i) {
    const float lv = level(rng);
    r.levels.push_back(lv);
    const size_t d = 1 + static_cast<size_t>(dwell(rng));
    for (size_t k = 0; k < d; ++k) r.signal.push_back((lv + jitter(rng)) * scale + shift);
    r.truth.push_back(r.signal.size());
  }
  return r;
}

// The truth with every interior boundary moved by a uniform offset in
// [-spread, spread], kept strictly increasing.
inline std::vector<uint64_t> perturbed(const std::vector<uint64_t>& truth, int spread, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> off(-spread, spread);
  std::vector<uint64_t> out = truth;
  for (size_t k = 1; k + 1 < out.size(); ++k) {
    const int64_t v = static_cast<int64_t>(truth[k]) + off(rng);
    const int64_t lo = static_cast<int64_t>(out[k - 1]) + 1;
    const int64_t hi = static_cast<int64_t>(truth.back()) - static_cast<int64_t>(truth.size() - 1 - k);
    out[k] = static_cast<uint64_t>(std::clamp(v, lo, hi));
  }
  return out;
}

// Interior boundaries rounded to the nearest multiple of `stride`, as a move
// table of that stride places them.
inline std::vector<uint64_t> stride_grid(const std::vector<uint64_t>& truth, uint64_t stride) {
  std::vector<uint64_t> out = truth;
  for (size_t k = 1; k + 1 < out.size(); ++k)
    out[k] = std::min((truth[k] + stride / 2) / stride * stride, truth.back());
  return out;
}

inline double mean_abs_error(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
  double s = 0;
  for (size_t k = 1; k + 1 < a.size(); ++k)
    s += std::fabs(static_cast<double>(a[k]) - static_cast<double>(b[k]));
  return a.size() > 2 ? s / static_cast<double>(a.size() - 2) : 0.0;
}

}  // namespace marrowfin_test
