/*
 * Turns a set of anchored reads into parallel columns: all are sized up front, then the worker
 * pool computes each read's coordinates and writes them at that read's index. Since no column
 * grows during the pass and no two reads share an element, the workers need no lock.
 */
#include "core/classify/coordinate_columns.hpp"

#include "core/classify/read_coordinates.hpp"
#include "core/util/parallel.hpp"

namespace marrowfin {

CoordinateColumns coordinate_columns(const AnchoredReadSet& set) {
  const size_t n = set.reads.size();
  CoordinateColumns c;
  c.read_id.resize(36 * n);
  c.anchor_source.resize(n);
  c.mask_source.resize(n);
  c.junction_sig.resize(n);
  c.common_start_sig.resize(n);
  c.cca_a_sig.resize(n);
  c.junction_dwell.resize(n);
  c.cca_a_dwell.resize(n);
  c.arm_resolved_depth.resize(n);
  parallel_for_index(n, [&](size_t i) {
    const AnchoredRead& read = *set.reads[i];
    ReadCoordinates rc = compute_read_coordinates(read, set.reversed, set.offsets, set.count_mode,
                                                  set.count_arm_bases);
    // Read 2 starts at byte 72, so its text takes bytes 72 to 107.
    read.read_id.write_text(reinterpret_cast<char*>(c.read_id.data() + 36 * i));
    c.anchor_source[i] = static_cast<uint8_t>(read.anchor_source);
    c.mask_source[i] = static_cast<uint8_t>(rc.mask_source);
    c.junction_sig[i] = rc.junction_start;
    c.common_start_sig[i] = rc.common_start;
    c.cca_a_sig[i] = rc.cca_a_start;
    c.junction_dwell[i] = rc.junction_dwell;
    c.cca_a_dwell[i] = rc.cca_a_dwell;
    c.arm_resolved_depth[i] = rc.arm_resolved_depth;
  });
  return c;
}

}  // namespace marrowfin
