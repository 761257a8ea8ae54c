// Calibrating in place must give, bit for bit, what calibrating into a
// separate buffer gives, for every length (the vector steps and the
// leftover samples) and for samples at both ends of the int16 range.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "core/pod5/calibration.hpp"

using namespace marrowfin;

TEST(Calibration, InPlaceMatchesSeparateBuffers) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> sample(-32768, 32767);
  for (size_t n : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 31, 33, 1000, 4099}) {
    std::vector<int16_t> x(n);
    for (auto& v : x) v = static_cast<int16_t>(sample(rng));
    if (n > 2) {
      x[0] = -32768;
      x[n - 1] = 32767;
    }
    std::vector<float> want(n);
    calibrate_samples(x.data(), n, -243.5f, 0.1734f, want.data());

    std::vector<float> buffer(n + 1, -1.0f);  // one float past the end stays untouched
    if (n != 0) std::memcpy(buffer.data(), x.data(), n * sizeof(int16_t));
    calibrate_samples_in_place(buffer.data(), n, -243.5f, 0.1734f);
    ASSERT_TRUE(n == 0 || std::memcmp(buffer.data(), want.data(), n * sizeof(float)) == 0) << n;
    EXPECT_EQ(buffer[n], -1.0f) << n;
  }
}
