#include "core/classify/bam_scan.hpp"

#include <mutex>
#include <optional>
#include <random>
#include <unordered_map>

#include "core/classify/bam_blocks.hpp"
#include "core/classify/bam_header.hpp"
#include "core/classify/bam_record.hpp"
#include "core/classify/bgzf_reader.hpp"
#include "core/util/parallel.hpp"
#include "core/util/siphash.hpp"

namespace marrowfin {
namespace {

// Read ids come from the file: hash them with keys an input cannot predict.
struct ReadIdHash {
  uint64_t k0, k1;
  size_t operator()(const ReadId& id) const { return siphash13(k0, k1, id.bytes.data(), id.bytes.size()); }
};

ReadIdHash random_read_id_hash() {
  std::random_device rd;
  auto word = [&] { return uint64_t{rd()} << 32 | rd(); };
  return {word(), word()};
}

// The decoding error of the earliest failing block of a batch.
class EarliestError {
 public:
  void record(size_t index, GeneralError error) {
    std::lock_guard lock(mutex_);
    if (!error_ || index < error_->first) error_.emplace(index, std::move(error));
  }
  std::optional<GeneralError> take() {
    if (!error_) return std::nullopt;
    return std::move(error_->second);
  }

 private:
  std::mutex mutex_;
  std::optional<std::pair<size_t, GeneralError>> error_;
};

// Decodes and anchors every block of the batch on the pool; item i belongs
// to block i.
std::optional<GeneralError> anchor_batch(const BamBlockReader& blocks, const ScanContext& context,
                                         std::vector<ScanItem>& items) {
  items.clear();
  items.resize(blocks.count());
  EarliestError first;
  parallel_for_index(blocks.count(), [&](size_t i) {
    auto record = decode_bam_record(blocks.block(i));
    if (!record) {
      first.record(i, std::move(record.error()));
      return;
    }
    items[i] = scan_record(*record, context);
  });
  return first.take();
}

class ScanMerger {
 public:
  explicit ScanMerger(ScanResult& result) : result_(result), index_(0, random_read_id_hash()) {}

  // Folds a batch's items in record order. Of two records of one read the
  // later replaces the kept one only with a strictly higher mapping quality.
  void merge(std::vector<ScanItem>& items) {
    result_.records_scanned += items.size();
    for (ScanItem& item : items) {
      if (!item.anchored()) {
        ++result_.skips[static_cast<size_t>(item.reason)];
        continue;
      }
      auto [it, inserted] = index_.try_emplace(item.read->read_id, result_.anchored.size());
      if (inserted) {
        result_.anchored.push_back(std::move(item.read));
      } else if (item.read->mapq > result_.anchored[it->second]->mapq) {
        result_.anchored[it->second] = std::move(item.read);
      }
    }
  }

 private:
  ScanResult& result_;
  std::unordered_map<ReadId, size_t, ReadIdHash> index_;
};

}  // namespace

int bgzf_threads_for_pool(size_t pool_size) {
  size_t half = (pool_size + 1) / 2;
  if (half <= 1) return 0;
  return static_cast<int>(std::min<size_t>(half, 1024));
}

GeneralResult<ScanResult> scan_bam(const std::string& path, const GeometryMap& geometry,
                                   std::vector<int32_t> offsets, uint8_t min_mapq) {
  // Every return below closes the reader, which stops and joins its threads.
  MF_TRY_ASSIGN(BgzfReader in, BgzfReader::open(path, bgzf_threads_for_pool(worker_pool_size())));
  MF_TRY_ASSIGN(std::vector<std::string> names, read_bam_header(in));
  const ScanContext context(names, geometry, std::move(offsets), min_mapq);

  ScanResult result;
  ScanMerger merger(result);
  BamBlockReader blocks(in);
  std::vector<ScanItem> items;
  for (;;) {
    auto read = blocks.next_batch(kScanBatchRecords);
    // Blocks read before a stream error come first in the file: a block of
    // them that does not decode is the error to report.
    if (auto bad = anchor_batch(blocks, context, items)) return std::unexpected(std::move(*bad));
    if (!read) return std::unexpected(std::move(read.error()));
    if (blocks.count() == 0) break;
    merger.merge(items);
  }

  std::vector<const AnchoredRead*> reads;
  reads.reserve(result.anchored.size());
  for (const auto& r : result.anchored) reads.push_back(r.get());
  result.votes = count_orientation_votes(reads);
  return result;
}

}  // namespace marrowfin
