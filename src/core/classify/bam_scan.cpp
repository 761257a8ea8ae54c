#include "core/classify/bam_scan.hpp"

#include <mutex>
#include <optional>
#include <random>

#include "core/classify/bam_blocks.hpp"
#include "core/classify/bam_header.hpp"
#include "core/classify/bam_record.hpp"
#include "core/classify/bgzf_reader.hpp"
#include "core/util/parallel.hpp"
#include "core/util/siphash.hpp"

namespace marrowfin {
namespace {

// Read ids come from the file: they are hashed with keys an input cannot
// predict, so that no file can make the index's probes collide.
struct ReadIdHasher {
  uint64_t k0, k1;
  static ReadIdHasher random() {
    std::random_device rd;
    return {uint64_t{rd()} << 32 | rd(), uint64_t{rd()} << 32 | rd()};
  }
  uint64_t operator()(const ReadId& id) const { return siphash13(k0, k1, id.bytes.data(), id.bytes.size()); }
};

// An anchored item's read id with its hash, taken by the worker that
// anchored it while the read is still in its cache.
struct ItemKey {
  ReadId id;
  uint64_t hash = 0;
};

// The items of one batch, item i for block i.
struct BatchItems {
  std::vector<ScanItem> items;
  std::vector<ItemKey> keys;  // set for anchored items
};

// Read id -> position in the anchored list: open addressing with linear
// probing over one flat array.
class ReadIdIndex {
 public:
  ReadIdIndex() : slots_(1024) {}

  // The value stored for the key's id, inserting `value` first when it is
  // absent; the flag says whether it was inserted.
  std::pair<size_t, bool> find_or_insert(const ItemKey& key, size_t value) {
    if (2 * (used_ + 1) > slots_.size()) grow();
    const size_t mask = slots_.size() - 1;
    for (size_t i = key.hash & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.value == kEmpty) {
        s = {key, value};
        ++used_;
        return {value, true};
      }
      if (s.key.hash == key.hash && s.key.id == key.id) return {s.value, false};
    }
  }

  // Starts loading the slot where a lookup of `hash` begins.
  void prefetch(uint64_t hash) const { __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]); }

 private:
  static constexpr size_t kEmpty = SIZE_MAX;
  struct Slot {
    ItemKey key;
    size_t value = kEmpty;
  };
  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.value == kEmpty) continue;
      size_t i = s.key.hash & mask;
      while (slots_[i].value != kEmpty) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;
  size_t used_ = 0;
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
                                         const ReadIdHasher& hasher, BatchItems& out) {
  out.items.clear();
  out.items.resize(blocks.count());
  out.keys.resize(blocks.count());
  EarliestError first;
  parallel_for_index(blocks.count(), [&](size_t i) {
    auto record = decode_bam_record(blocks.block(i));
    if (!record) {
      first.record(i, std::move(record.error()));
      return;
    }
    out.items[i] = scan_record(*record, context);
    if (const AnchoredRead* read = out.items[i].read.get()) out.keys[i] = {read->read_id, hasher(read->read_id)};
  });
  return first.take();
}

class ScanMerger {
 public:
  explicit ScanMerger(ScanResult& result) : result_(result) {}

  // Folds a batch's items in record order. Of two records of one read the
  // later replaces the kept one only with a strictly higher mapping quality.
  void merge(BatchItems& batch) {
    constexpr size_t kAhead = 8;  // index slots requested this many items early
    const size_t n = batch.items.size();
    result_.records_scanned += n;
    for (size_t i = 0; i < n; ++i) {
      if (i + kAhead < n && batch.items[i + kAhead].anchored()) index_.prefetch(batch.keys[i + kAhead].hash);
      ScanItem& item = batch.items[i];
      if (!item.anchored()) {
        ++result_.skips[static_cast<size_t>(item.reason)];
        continue;
      }
      auto [at, inserted] = index_.find_or_insert(batch.keys[i], result_.anchored.size());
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
  BatchItems items[2];
  const ReadIdHasher hasher = ReadIdHasher::random();
  size_t k = 0;
  GeneralResult<void> read = reader.next_batch(kScanBatchRecords, batches[0]);
  for (;; ++k) {
    const BlockBatch& now = batches[k % 2];
    const bool more = read && now.count() == kScanBatchRecords;
    std::optional<GeneralError> bad;
    GeneralResult<void> next_read;
    run_beside([&] { bad = anchor_batch(now, context, hasher, items[k % 2]); },
               [&] {
                 if (more) next_read = reader.next_batch(kScanBatchRecords, batches[(k + 1) % 2]);
                 if (k > 0) merger.merge(items[(k + 1) % 2]);
               });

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
