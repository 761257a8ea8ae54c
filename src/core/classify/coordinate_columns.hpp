// Per-read junction coordinates of a scanned BAM as columns, computed from
// the move tables alone.
#pragma once

#include <cstdint>
#include <vector>

#include "core/classify/anchored_reads.hpp"

namespace marrowfin {

// Entry i of every column belongs to read i of the set (ascending read id).
struct CoordinateColumns {
  std::vector<uint8_t> read_id;  // 36 ASCII bytes per read: the hyphenated lower-case text
  std::vector<uint8_t> anchor_source;
  std::vector<uint8_t> mask_source;
  std::vector<int64_t> junction_sig;
  std::vector<int64_t> common_start_sig;
  std::vector<int64_t> cca_a_sig;
  std::vector<int64_t> junction_dwell;
  std::vector<int64_t> cca_a_dwell;
  std::vector<int32_t> arm_resolved_depth;
};

// One pass over the reads on the worker pool; each read fills its own rows.
CoordinateColumns coordinate_columns(const AnchoredReadSet& set);

}  // namespace marrowfin
