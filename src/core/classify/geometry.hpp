// Junction geometry: where, in each reference record, the motif meets the
// common adapter arm, and the landmarks derived from that place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/classify/reference_fasta.hpp"
#include "core/util/general_error.hpp"

namespace marrowfin {

// Positions are 0-based byte offsets into the upper-cased record text, made
// with 64-bit wrap-around arithmetic.
struct JunctionGeometry {
  std::optional<int64_t> left_flank;   // junction - 10, when inside the record
  std::optional<int64_t> right_flank;  // junction + 20, when inside and kept by the context rule
  int64_t motif_start = 0;
  int64_t junction = 0;   // motif_start + motif_offset
  int64_t cca_a = 0;      // last base before the arm
  int64_t arm_end = 0;    // one past the arm's last base
  int64_t body_mid = 0;   // (junction + 24) / 2, taken unsigned
  int64_t polya_mid = 0;  // start of a trailing run of >= 5 'A' plus 4, else the length

  friend bool operator==(const JunctionGeometry&, const JunctionGeometry&) = default;
};

using GeometryMap = std::unordered_map<std::string, JunctionGeometry>;

// The geometry of one record with its right-flank context: the up to five
// characters around junction + 20, absent when that position is outside the
// record or the window does not fall on character boundaries.
struct RecordGeometry {
  JunctionGeometry geometry;
  std::optional<std::string> right_flank_context;
};

// How many bytes the motif's tail shares with the start of the arm.
uint64_t motif_arm_overlap(std::string_view motif, std::string_view arm);

// Non-overlapping motif matches, left to right, followed by the arm at
// match + overlap. An empty motif matches at every position.
std::vector<uint64_t> arm_followed_matches(std::string_view sequence, std::string_view motif,
                                           uint64_t overlap, std::string_view arm);

GeneralResult<RecordGeometry> junction_geometry_for_record(std::string_view name, std::string_view sequence,
                                                           std::string_view motif, std::string_view arm,
                                                           uint64_t overlap, uint64_t motif_offset);

// Geometry of every record; the first failing record's error ends the call.
// Right flanks stay only when every record has the same context around it.
GeneralResult<GeometryMap> build_geometry_map(const ReferenceMap& reference, std::string_view motif,
                                              std::string_view arm, uint64_t overlap, uint64_t motif_offset);

}  // namespace marrowfin
