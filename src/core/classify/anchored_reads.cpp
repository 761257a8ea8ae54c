/*
 * Builds the set of anchored reads from a reference FASTA and a BAM. The reference yields the
 * junction geometry, the scan uses it to produce reads and orientation votes, and an explicit
 * setting or the votes settle the orientation. Lookup by id is a binary search, so the reads must
 * stay in the order the build leaves them in.
 */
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
  // The votes matter only when no orientation is given; an explicit one bypasses them and their
  // minimum.
  if (!orientation) return decide_orientation(votes, min_votes);
  if (*orientation == "time") return false;
  if (*orientation == "reversed") return true;
  return std::unexpected(GeneralError("orientation must be time|reversed, got " + quoted(*orientation)));
}

// Sorts the reads by read id through a compact key array: comparing through
// the pointers would miss the cache on every comparison.
void sort_by_read_id(std::vector<std::unique_ptr<AnchoredRead>>& reads) {
  struct Key {
    std::pair<uint64_t, uint64_t> id;
    size_t index;
  };
  std::vector<Key> keys(reads.size());
  for (size_t i = 0; i < reads.size(); ++i) keys[i] = {read_id_key(reads[i]->read_id), i};
  // Only ids are compared and std::sort is not stable, so equal ids would land in no fixed order.
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return a.id < b.id; });
  std::vector<std::unique_ptr<AnchoredRead>> sorted(reads.size());
  // Each index occurs once, so each pointer is moved exactly once. Ids C, A, B give the index
  // order 1, 2, 0.
  for (size_t i = 0; i < keys.size(); ++i) sorted[i] = std::move(reads[keys[i].index]);
  reads.swap(sorted);
}

}  // namespace

const AnchoredRead* AnchoredReadSet::find(const ReadId& id) const {
  const auto key = read_id_key(id);
  auto it = std::lower_bound(reads.begin(), reads.end(), key, [](const std::unique_ptr<AnchoredRead>& r, const auto& k) {
    return read_id_key(r->read_id) < k;
  });
  // lower_bound stops at the first id not below the key, which may be a different one, so equality
  // is checked after the end test.
  return it != reads.end() && same_read_id((*it)->read_id, id) ? it->get() : nullptr;
}

std::vector<ReadId> AnchoredReadSet::read_ids() const {
  std::vector<ReadId> ids;
  ids.reserve(reads.size());
  for (const auto& read : reads) ids.push_back(read->read_id);
  return ids;
}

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
  // Copied here because the scan call below moves the offsets out of the settings.
  out.offsets = s.offsets;
  MF_TRY_ASSIGN(ScanResult scan, scan_bam(s.bam_path, geometry, std::move(s.offsets), s.min_mapq));
  // A failure here returns the error and drops the finished scan.
  MF_TRY_ASSIGN(out.reversed, reversed_from(s.orientation, scan.votes, s.min_orientation_votes));

  out.reads = std::move(scan.anchored);
  sort_by_read_id(out.reads);
  out.count_mode = s.count_arm_bases != 0;
  out.count_arm_bases = s.count_arm_bases;
  out.skips = scan.skips;
  out.records_scanned = scan.records_scanned;
  out.votes = scan.votes;
  return out;
}

}  // namespace marrowfin
