#include "core/classify/anchored_reads.hpp"

#include <algorithm>

#include "core/classify/bam_scan.hpp"
#include "core/classify/geometry.hpp"
#include "core/classify/reference_fasta.hpp"
#include "core/util/quote.hpp"
#include "core/util/result.hpp"

namespace marrowfin {
namespace {

GeneralResult<bool> reversed_from(const std::optional<std::string>& orientation, OrientationVotes votes,
                                  uint64_t min_votes) {
  if (!orientation) return decide_orientation(votes, min_votes);
  if (*orientation == "time") return false;
  if (*orientation == "reversed") return true;
  return std::unexpected(GeneralError("orientation must be time|reversed, got " + quoted(*orientation)));
}

}  // namespace

GeneralResult<AnchoredReadSet> build_anchored_reads(AnchoringSettings s) {
  if (s.offsets.empty()) return std::unexpected(GeneralError("offsets must not be empty"));
  const uint64_t overlap = motif_arm_overlap(s.motif, s.common_arm);
  GeometryMap geometry;
  {
    // The sequences are needed only to place the junctions.
    MF_TRY_ASSIGN(ReferenceMap reference, read_reference_fasta(s.ref_fasta));
    MF_TRY_ASSIGN(geometry, build_geometry_map(reference, s.motif, s.common_arm, overlap, s.motif_offset));
  }
  AnchoredReadSet out;
  out.offsets = s.offsets;
  MF_TRY_ASSIGN(ScanResult scan, scan_bam(s.bam_path, geometry, std::move(s.offsets), s.min_mapq));
  MF_TRY_ASSIGN(out.reversed, reversed_from(s.orientation, scan.votes, s.min_orientation_votes));

  out.reads = std::move(scan.anchored);
  std::sort(out.reads.begin(), out.reads.end(),
            [](const auto& a, const auto& b) { return a->read_id < b->read_id; });
  out.count_mode = s.count_arm_bases != 0;
  out.count_arm_bases = s.count_arm_bases;
  out.skips = scan.skips;
  out.records_scanned = scan.records_scanned;
  out.votes = scan.votes;
  return out;
}

}  // namespace marrowfin
