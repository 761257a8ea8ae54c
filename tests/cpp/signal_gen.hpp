// Synthetic nanopore-like signal for codec tests: a random walk of levels
// with noise, and samples of every magnitude.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace marrowfin_test {

// Levels that step every few samples, plus noise and the odd spike, so that
// most deltas take one SVB16 byte and some take two.
inline std::vector<int16_t> random_walk(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 12.0);
  std::normal_distribution<double> step(0.0, 60.0);
  std::uniform_int_distribution<int> dwell(3, 40);
  std::uniform_int_distribution<int> spike(0, 999);
  std::vector<int16_t> out(n);
  double level = 500;
  int left = 0;
  for (size_t i = 0; i < n; ++i) {
    if (left-- <= 0) {
      level = std::clamp(level + step(rng), -2000.0, 3000.0);
      left = dwell(rng);
    }
    double v = level + noise(rng);
    if (spike(rng) == 0) v += 4000;
    out[i] = static_cast<int16_t>(v);
  }
  return out;
}

// Uniform over the whole int16 range mixed with small steps.
inline std::vector<int16_t> mixed_samples(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> any(-32768, 32767);
  std::uniform_int_distribution<int> small(-100, 100);
  std::bernoulli_distribution jump(0.3);
  std::vector<int16_t> out(n);
  int16_t prev = 0;
  for (size_t i = 0; i < n; ++i) {
    prev = jump(rng) ? static_cast<int16_t>(any(rng)) : static_cast<int16_t>(prev + small(rng));
    out[i] = prev;
  }
  return out;
}

}  // namespace marrowfin_test
