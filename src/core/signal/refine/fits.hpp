// Fits of levels against signal values, each turned into updated rescale
// parameters. A normalised sample i is ((x_i - shift) - i * drift) / scale;
// every fit expresses level ~ intercept + slope * value and folds that into
// the parameters it was given. A slope that is not finite or below 0.01
// leaves the parameters unchanged (not an error).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/util/general_error.hpp"

namespace marrowfin {

struct ScaleShift {
  float shift = 0.0f;
  float scale = 1.0f;
};

struct RescaleParams {
  float shift = 0.0f;
  float scale = 1.0f;
  float drift = 0.0f;
};

GeneralResult<ScaleShift> least_squares(std::span<const float> x, std::span<const float> y, ScaleShift p);

// Median of pairwise slopes. With 0 < max_points < n a reservoir sample of
// max_points indices is drawn (seeded: reproducible; unseeded: the thread's
// entropy-seeded generator); otherwise every pair is used.
GeneralResult<ScaleShift> theil_sen(std::span<const float> x, std::span<const float> y, size_t max_points,
                                    std::optional<uint64_t> seed, ScaleShift p);

// Model y ~ a + b x + c t solved from the normal equations in 64 bits.
GeneralResult<RescaleParams> least_squares_with_drift(std::span<const float> x, std::span<const float> t,
                                                      std::span<const float> y, RescaleParams p);

// Removes the linear trend of y - x over t, then a Theil-Sen fit.
GeneralResult<RescaleParams> theil_sen_with_drift(std::span<const float> x, std::span<const float> t,
                                                  std::span<const float> y, size_t max_points,
                                                  std::optional<uint64_t> seed, RescaleParams p);

}  // namespace marrowfin
