// Anchors one BAM record at the junction of its reference record, or says
// why it cannot be anchored.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/classify/bam_record.hpp"
#include "core/classify/geometry.hpp"
#include "core/util/read_id.hpp"

namespace marrowfin {

enum class SkipReason : uint8_t {
  Filtered = 0,
  LowMapq = 1,
  NoGeometry = 2,
  NoTags = 3,
  Unanchored = 4,
  QueryOutOfRange = 5,
  BadName = 6,
};
inline constexpr size_t kSkipReasonCount = 7;
// "filtered", "low_mapq", ... : the names users see.
const char* skip_reason_name(SkipReason reason);

enum class AnchorSource : uint8_t { Exact = 0, FlankInterp = 1, Backfill = 2 };
const char* anchor_source_name(AnchorSource source);

// Everything kept of an anchored read. Every query index it holds is below
// base_count; stride is never 0; sequence is never empty.
struct AnchoredRead {
  std::optional<uint64_t> arm_end_query;
  std::optional<uint64_t> polya_mid_query;
  std::optional<uint64_t> body_mid_query;
  std::shared_ptr<const std::string> reference;  // shared by all reads of one reference
  std::string sequence;                          // =ACMGRSVTWYHKDBN letters
  std::vector<int64_t> offset_queries;           // per offset: base aligned at junction + offset, or -1
  std::vector<uint8_t> moves;                    // one bit per move element, least significant first
  uint32_t stride = 0;
  ReadId read_id;
  int64_t ns = 0;
  uint64_t base_count = 0;
  uint64_t anchor_query = 0;
  uint64_t cca_a_query = 0;
  int64_t ts = 0;
  AnchorSource anchor_source = AnchorSource::Exact;
  uint8_t mapq = 255;
};

// The outcome for one record: an anchored read, or the reason it was skipped.
struct ScanItem {
  std::unique_ptr<AnchoredRead> read;  // set when anchored
  SkipReason reason = SkipReason::Filtered;  // meaningful when `read` is empty
  bool anchored() const { return read != nullptr; }
};

// What every record of one scan shares, resolved once per header reference.
class ScanContext {
 public:
  struct Reference {
    std::shared_ptr<const std::string> name;
    std::optional<JunctionGeometry> geometry;  // absent: no reference record of that name
    std::vector<int64_t> wanted;               // positions to map onto the read (see anchor.cpp)
    int64_t lo = 0, hi = 0;                    // window of aligned pairs worth recording
  };

  ScanContext(std::span<const std::string> header_names, const GeometryMap& geometry,
              std::vector<int32_t> offsets, uint8_t min_mapq);

  const std::vector<Reference>& references() const { return references_; }
  const std::vector<int32_t>& offsets() const { return offsets_; }
  uint8_t min_mapq() const { return min_mapq_; }

 private:
  std::vector<Reference> references_;
  std::vector<int32_t> offsets_;
  uint8_t min_mapq_;
};

// Anchors one decoded record. No errors: every problem is a skip reason.
ScanItem scan_record(const BamRecordView& record, const ScanContext& context);

// Packs move elements one bit each (set when the element is exactly 1), least
// significant bit first, trailing zero bytes removed.
std::vector<uint8_t> pack_move_bits(uint32_t stride, std::span<const uint8_t> moves);

// Query indices aligned exactly at junction + offset, -1 elsewhere. `wanted`,
// `resolved` and `used` are parallel: the wanted positions, the query index
// found for each (negative: none) and the reference position it came from.
std::vector<int64_t> map_reference_positions(std::span<const int32_t> offsets, int64_t junction,
                                             std::span<const int64_t> wanted,
                                             std::span<const int64_t> resolved,
                                             std::span<const int64_t> used);

}  // namespace marrowfin
