#include "core/classify/bam_scan.hpp"

#include <mutex>
#include <optional>
#include <random>

#include <tbb/task_group.h>

#include "core/classify/bam_blocks.hpp"
#include "core/classify/bam_header.hpp"
#include "core/classify/bam_record.hpp"
#include "core/classify/bgzf_reader.hpp"
#include "core/util/parallel.hpp"
#include "core/util/siphash.hpp"

namespace marrowfin {
namespace {

// Read id -> position in the anchored list: open addressing with linear
// probing over one flat array. Read ids come from the file, so the hash is
// keyed with values an input cannot predict.
class ReadIdIndex {
 public:
  ReadIdIndex() {
    std::random_device rd;
    k0_ = uint64_t{rd()} << 32 | rd();
    k1_ = uint64_t{rd()} << 32 | rd();
    slots_.resize(1024);
  }

  // The value stored for `id`, inserting `value` first when it is absent;
  // the flag says whether it was inserted.
  std::pair<size_t, bool> find_or_insert(const ReadId& id, size_t value) {
    if (2 * (used_ + 1) > slots_.size()) grow();
    size_t mask = slots_.size() - 1;
    for (size_t i = hash(id) & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.value == kEmpty) {
        s = {id, value};
        ++used_;
        return {value, true};
      }
      if (s.id == id) return {s.value, false};
    }
  }

 private:
  static constexpr size_t kEmpty = SIZE_MAX;
  struct Slot {
    ReadId id;
    size_t value = kEmpty;
  };
  size_t hash(const ReadId& id) const { return siphash13(k0_, k1_, id.bytes.data(), id.bytes.size()); }
  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.value == kEmpty) continue;
      size_t i = hash(s.id) & mask;
      while (slots_[i].value != kEmpty) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;
  size_t used_ = 0;
  uint64_t k0_, k1_;
};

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
std::optional<GeneralError> anchor_batch(const BlockBatch& blocks, const ScanContext& context,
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
  explicit ScanMerger(ScanResult& result) : result_(result) {}

  // Folds a batch's items in record order. Of two records of one read the
  // later replaces the kept one only with a strictly higher mapping quality.
  void merge(std::vector<ScanItem>& items) {
    result_.records_scanned += items.size();
    for (ScanItem& item : items) {
      if (!item.anchored()) {
        ++result_.skips[static_cast<size_t>(item.reason)];
        continue;
      }
      auto [at, inserted] = index_.find_or_insert(item.read->read_id, result_.anchored.size());
      if (inserted) {
        result_.anchored.push_back(std::move(item.read));
      } else if (item.read->mapq > result_.anchored[at]->mapq) {
        result_.anchored[at] = std::move(item.read);
      }
    }
  }

 private:
  ScanResult& result_;
  ReadIdIndex index_;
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
  BamBlockReader reader(in);
  // Two of each: while the pool anchors batch k, this thread reads batch
  // k + 1 and merges the items of batch k - 1.
  BlockBatch batches[2];
  std::vector<ScanItem> items[2];
  size_t k = 0;
  GeneralResult<void> read = reader.next_batch(kScanBatchRecords, batches[0]);
  for (;; ++k) {
    const BlockBatch& now = batches[k % 2];
    const bool more = read && now.count() == kScanBatchRecords;
    std::optional<GeneralError> bad;
    GeneralResult<void> next_read;
    tbb::task_group anchoring;
    worker_pool().execute([&] { anchoring.run([&] { bad = anchor_batch(now, context, items[k % 2]); }); });
    try {
      if (more) next_read = reader.next_batch(kScanBatchRecords, batches[(k + 1) % 2]);
      if (k > 0) merger.merge(items[(k + 1) % 2]);
    } catch (...) {
      worker_pool().execute([&] { anchoring.wait(); });
      throw;
    }
    worker_pool().execute([&] { anchoring.wait(); });

    // Blocks read before a stream error come first in the file: a block of
    // them that does not decode is the error to report.
    if (bad) return std::unexpected(std::move(*bad));
    if (!read) return std::unexpected(std::move(read.error()));
    if (!more) break;
    read = std::move(next_read);
  }
  merger.merge(items[k % 2]);

  std::vector<const AnchoredRead*> reads;
  reads.reserve(result.anchored.size());
  for (const auto& r : result.anchored) reads.push_back(r.get());
  result.votes = count_orientation_votes(reads);
  return result;
}

}  // namespace marrowfin
