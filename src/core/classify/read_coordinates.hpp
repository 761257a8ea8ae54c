// Move tables to signal coordinates: per-base start samples, offset spans and
// the mask boundary of one anchored read.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/classify/anchor.hpp"

namespace marrowfin {

enum class MaskSource : uint8_t { Exact = 0, Counted = 1, ArmFallback = 2, JunctionFallback = 3 };
const char* mask_source_name(MaskSource source);

// Half-open sample interval [first, second); (-1, -1) when unresolved.
using SampleSpan = std::pair<int64_t, int64_t>;
inline constexpr SampleSpan kUnresolvedSpan{-1, -1};

struct ReadCoordinates {
  std::vector<SampleSpan> offset_spans;
  int64_t common_start = 0;
  int64_t junction_start = 0;
  int64_t cca_a_start = 0;
  int64_t cca_a_dwell = 0;
  int64_t junction_dwell = 0;
  int64_t polya_mid_start = -1;
  int64_t body_mid_start = -1;
  int32_t arm_resolved_depth = 0;
  int32_t aligner_arm_depth = 0;
  MaskSource mask_source = MaskSource::JunctionFallback;
};

// First sample of every base (one per set move bit), then `end_sample`.
std::vector<int64_t> decode_move_positions(std::span<const uint8_t> moves, uint32_t stride,
                                           int64_t start_sample, int64_t end_sample);

// `count_mode` is on exactly when `count_arm_bases` is not 0.
ReadCoordinates compute_read_coordinates(const AnchoredRead& read, bool reversed,
                                         std::span<const int32_t> offsets, bool count_mode,
                                         uint32_t count_arm_bases);

}  // namespace marrowfin
