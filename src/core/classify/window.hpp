// The per-read pieces of the extraction: the signal window around a read's
// junction anchor, its per-offset feature grid and the z-scored expected
// levels the residual feature is measured against.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/classify/read_coordinates.hpp"
#include "core/signal/normalize.hpp"
#include "core/util/general_error.hpp"

namespace marrowfin {

enum class BaseJustify : uint8_t { Start = 0, Center = 1, End = 2 };

// The window cut around each read's anchor: `left` samples before the anchor
// sample and `right` from it on, the anchor placed within its base as
// `justify` says.
struct WindowShape {
  int64_t left = 0;
  int64_t right = 1;
  BaseJustify justify = BaseJustify::Start;
};

// A window shape as a caller names it. The rules, checked in this order:
// `justify` is "start", "center" or "end"; `left >= 0` and `right > 0`;
// `left + right` floats fit one block of memory.
GeneralResult<WindowShape> window_shape(int64_t left, int64_t right, std::string_view justify);

// The window of `left + right` values around the anchor sample, NaN where it
// lies outside the signal or before the common-arm start; nothing when fewer
// than `right` of its samples lie inside the signal. `left >= 0`, `right >= 1`
// and `left + right` must have been checked to fit a window.
std::optional<std::vector<float>> signal_window(std::span<const float> pa, const ReadCoordinates& coords,
                                                int64_t left, int64_t right, BaseJustify justify);

// The median and the scale of a read's calibrated samples: mad_scale(MAD),
// the scale mad_normalize divides by; 1.0 when the MAD is at most 0.001 or
// NaN, so a flat read is only centred.
SignalNormalisation median_mad_scale(std::span<const float> pa);
// The same from the raw samples the calibration was computed from: a counting
// selection over the int16 values, exact because calibration is monotone.
// Falls back to the float selection when the calibration is not increasing.
SignalNormalisation median_mad_scale(std::span<const int16_t> raw, std::span<const float> pa, float offset,
                                     float scale);

// Four values per offset span (dwell, mean, std, resid) of the signal
// normalised by `norm`'s rule, so finite wherever their true values are; NaN
// for a span that is unresolved or not inside the signal. `z` is the
// z-scored expected level per offset (empty: no k-mer table).
std::vector<float> feature_grid_at(std::span<const float> pa, SignalNormalisation norm,
                                   std::span<const SampleSpan> offset_spans, std::span<const float> z);

// The base each offset's residual refers to: in count mode a positive offset o
// maps to anchor_query + o when o <= count_arm_bases (else to nothing);
// otherwise the aligner's base for that offset.
std::vector<std::optional<uint64_t>> offset_bases(const AnchoredRead& read, std::span<const int32_t> offsets,
                                                  bool count_mode, uint32_t count_arm_bases);

// Z-scores the levels at `bases` against every finite, non-zero level of the
// read (at least 20 of them, with a non-zero variance); NaN elsewhere.
std::vector<float> zscore_finite(std::span<const float> levels, std::span<const std::optional<uint64_t>> bases,
                                 uint64_t base_count);

}  // namespace marrowfin
