// A scanned BAM: the anchored reads sorted by read id, the skip counts and
// the settled move-table orientation.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/classify/anchor.hpp"
#include "core/classify/orientation.hpp"

namespace marrowfin {

struct AnchoringSettings {
  std::string bam_path;
  std::string ref_fasta;
  std::vector<int32_t> offsets;
  uint32_t count_arm_bases = 0;
  uint64_t motif_offset = 0;
  std::string motif = "CCAGGC";
  std::string common_arm = "GGCTTCTTCTTGCTCTT";
  uint8_t min_mapq = 1;
  uint64_t min_orientation_votes = 50;
  std::optional<std::string> orientation;  // "time" or "reversed"; absent: settled by the vote
};

struct AnchoredReadSet {
  std::vector<std::unique_ptr<AnchoredRead>> reads;  // ascending by read id, one per id
  std::vector<int32_t> offsets;
  bool count_mode = false;  // count_arm_bases != 0
  uint32_t count_arm_bases = 0;
  std::array<uint64_t, kSkipReasonCount> skips{};
  uint64_t records_scanned = 0;
  OrientationVotes votes;
  bool reversed = false;

  // The anchored read with this id, or nullptr when none anchored.
  const AnchoredRead* find(const ReadId& id) const;
  // The ids of the anchored reads, ascending and distinct.
  std::vector<ReadId> read_ids() const;
};

// Reads the reference, places the junctions, scans the BAM and settles the
// orientation. "offsets must not be empty" comes before any file is opened.
GeneralResult<AnchoredReadSet> build_anchored_reads(AnchoringSettings settings);

}  // namespace marrowfin
