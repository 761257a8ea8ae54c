// The scan of a whole BAM file: records decoded and anchored in parallel
// batches, one record kept per read, skips counted, orientation votes cast.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/classify/anchor.hpp"
#include "core/classify/geometry.hpp"
#include "core/classify/orientation.hpp"

namespace marrowfin {

inline constexpr size_t kScanBatchRecords = 8192;

struct ScanResult {
  // One read per distinct read id: of several records of a read, the first
  // with the highest mapping quality. In no particular order.
  std::vector<std::unique_ptr<AnchoredRead>> anchored;
  // Records skipped, by reason code.
  std::array<uint64_t, kSkipReasonCount> skips{};
  OrientationVotes votes;
  // Every record decoded: skipped, anchored or dropped as a duplicate.
  uint64_t records_scanned = 0;
};

GeneralResult<ScanResult> scan_bam(const std::string& path, const GeometryMap& geometry,
                                   std::vector<int32_t> offsets, uint8_t min_mapq);

// BGZF decompression threads for a worker pool of `pool_size`: half the
// pool, rounded up; 0 (inflate on the reading thread) where one thread would
// be all there is, since a single helper thread costs more than it gives.
int bgzf_threads_for_pool(size_t pool_size);

}  // namespace marrowfin
