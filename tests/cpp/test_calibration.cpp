// Calibrating in place must give, bit for bit, what calibrating into a
// separate buffer gives, and the FMA kernels what the portable ones give,
// for every length (the vector steps and the leftover samples) and for
// samples at both ends of the int16 range.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "core/pod5/calibration.hpp"
#include "core/pod5/calibration_kernels.hpp"
#include "core/util/cpu_features.hpp"

using namespace marrowfin;

namespace {

const size_t kLengths[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 31, 33, 1000, 4099};

std::vector<int16_t> samples_of(size_t n, std::mt19937& rng) {
  std::uniform_int_distribution<int> sample(-32768, 32767);
  std::vector<int16_t> x(n);
  for (auto& v : x) v = static_cast<int16_t>(sample(rng));
  if (n > 2) {
    x[0] = -32768;
    x[n - 1] = 32767;
  }
  return x;
}

}  // namespace

TEST(Calibration, InPlaceMatchesSeparateBuffers) {
  std::mt19937 rng(11);
  for (size_t n : kLengths) {
    const std::vector<int16_t> x = samples_of(n, rng);
    std::vector<float> want(n);
    calibrate_samples(x.data(), n, -243.5f, 0.1734f, want.data());

    std::vector<float> buffer(n + 1, -1.0f);  // one float past the end stays untouched
    if (n != 0) std::memcpy(buffer.data(), x.data(), n * sizeof(int16_t));
    calibrate_samples_in_place(buffer.data(), n, -243.5f, 0.1734f);
    ASSERT_TRUE(n == 0 || std::memcmp(buffer.data(), want.data(), n * sizeof(float)) == 0) << n;
    EXPECT_EQ(buffer[n], -1.0f) << n;
  }
}

TEST(Calibration, FmaKernelsMatchThePortableOnes) {
  if (!cpu_features().fma || !cpu_features().avx2) GTEST_SKIP() << "no FMA";
  std::mt19937 rng(12);
  const float scale = 0.1734f, k = -243.5f * 0.1734f;
  for (size_t n : kLengths) {
    const std::vector<int16_t> x = samples_of(n, rng);
    std::vector<float> want(n), got(n);
    calibration::calibrate_portable(x.data(), n, scale, k, want.data());
    calibration::calibrate_fma(x.data(), n, scale, k, got.data());
    ASSERT_TRUE(n == 0 || std::memcmp(got.data(), want.data(), n * sizeof(float)) == 0) << n;

    std::vector<float> a(n), b(n);
    if (n != 0) {
      std::memcpy(a.data(), x.data(), n * sizeof(int16_t));
      std::memcpy(b.data(), x.data(), n * sizeof(int16_t));
    }
    calibration::calibrate_in_place_portable(reinterpret_cast<unsigned char*>(a.data()), n, scale, k);
    calibration::calibrate_in_place_fma(reinterpret_cast<unsigned char*>(b.data()), n, scale, k);
    ASSERT_TRUE(n == 0 || std::memcmp(a.data(), want.data(), n * sizeof(float)) == 0) << n;
    ASSERT_TRUE(n == 0 || std::memcmp(b.data(), want.data(), n * sizeof(float)) == 0) << n;
  }
}
