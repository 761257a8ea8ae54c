#include "core/pod5/reader/read_index.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "core/pod5/reader/reads_batches.hpp"
#include "core/pod5/reader/sidecar_source.hpp"
#include "core/util/parallel.hpp"

namespace marrowfin {
namespace {

// Big-endian 64-bit words compare like the id's bytes.
inline std::pair<uint64_t, uint64_t> sort_key(const ReadId& id) {
  uint64_t a, b;
  std::memcpy(&a, id.bytes.data(), 8);
  std::memcpy(&b, id.bytes.data() + 8, 8);
  return {__builtin_bswap64(a), __builtin_bswap64(b)};
}

// Sorts one bucket stably by id.
void sort_bucket(std::vector<ReadIndexEntry>::iterator first, std::vector<ReadIndexEntry>::iterator last) {
  auto less = [](const ReadIndexEntry& x, const ReadIndexEntry& y) {
    return sort_key(x.read_id) < sort_key(y.read_id);
  };
  if (last - first > 32) {
    std::stable_sort(first, last, less);
    return;
  }
  for (auto it = first + (first != last); it < last; ++it) {  // insertion sort: stable, no allocation
    ReadIndexEntry moving = *it;
    auto hole = it;
    for (; hole != first && less(moving, *(hole - 1)); --hole) *hole = *(hole - 1);
    *hole = moving;
  }
}

}  // namespace

ReadIndex::ReadIndex(std::vector<ReadIndexEntry> entries) {
  // A stable bucket sort on the leading id bits, about eight entries to a
  // bucket, then a stable sort of each bucket. Read ids are random UUIDs, so
  // the whole sort stays close to linear at any size; a crafted file of
  // equal prefixes only falls back to an ordinary sort.
  //
  // The entries are spread in two stable passes, first by the leading
  // `high` of the bucket bits into ranges, then each range by the remaining
  // `low` bits into its buckets. No pass writes to more than a few thousand
  // places at once, and the second stays within one range, which the caches
  // hold: one pass straight to millions of buckets would miss the cache and
  // the TLB on nearly every entry of a large file. Both passes run on the
  // worker pool, the first over consecutive chunks of the input (each chunk
  // writes behind the chunks before it within a range, which keeps the pass
  // stable), the second range by range.
  const size_t n = entries.size();
  const int bits = std::clamp(static_cast<int>(std::bit_width(n)) - 3, 8, 24);
  const int high = (bits + 1) / 2, low = bits - high;
  const size_t range_count = size_t{1} << high;
  auto bucket_of = [bits](const ReadIndexEntry& e) { return sort_key(e.read_id).first >> (64 - bits); };
  auto range_of = [high](const ReadIndexEntry& e) { return sort_key(e.read_id).first >> (64 - high); };
  std::vector<size_t>& starts = bucket_starts_;
  bucket_bits_ = bits;
  starts.assign((size_t{1} << bits) + 1, 0);

  constexpr size_t kChunkEntries = size_t{1} << 17;
  const size_t chunks = std::max<size_t>(1, std::min<size_t>(64, n / kChunkEntries));
  auto chunk_begin = [&](size_t c) { return n / chunks * c + std::min(c, n % chunks); };
  // Per chunk: how many entries fall in each range, and whether the chunk
  // is in order already.
  std::vector<size_t> counts(chunks * range_count, 0);
  std::vector<uint8_t> chunk_ordered(chunks, 1);
  parallel_for_index(chunks, [&](size_t c) {
    size_t* count = counts.data() + c * range_count;
    bool ordered = true;
    std::pair<uint64_t, uint64_t> previous{0, 0};
    for (size_t i = chunk_begin(c); i < chunk_begin(c + 1); ++i) {
      auto key = sort_key(entries[i].read_id);
      ordered &= !(key < previous);
      previous = key;
      ++count[key.first >> (64 - high)];
    }
    chunk_ordered[c] = ordered;
  });
  // A persisted index is stored in order: the counting pass confirms it,
  // and the buckets then hold it as it is.
  bool ordered = std::all_of(chunk_ordered.begin(), chunk_ordered.end(), [](uint8_t o) { return o != 0; });
  for (size_t c = 1; c < chunks && ordered; ++c) {
    const size_t i = chunk_begin(c);
    ordered = !(sort_key(entries[i].read_id) < sort_key(entries[i - 1].read_id));
  }
  if (ordered) {
    for (const ReadIndexEntry& e : entries) ++starts[bucket_of(e) + 1];
    for (size_t b = 1; b < starts.size(); ++b) starts[b] += starts[b - 1];
    entries_ = std::move(entries);
    return;
  }

  // Where each chunk writes in each range, ranges ascending and within a
  // range the chunks in input order; `counts` becomes those offsets.
  std::vector<size_t> ranges(range_count + 1, 0);
  {
    size_t at = 0;
    for (size_t r = 0; r < range_count; ++r) {
      ranges[r] = at;
      for (size_t c = 0; c < chunks; ++c) {
        const size_t k = counts[c * range_count + r];
        counts[c * range_count + r] = at;
        at += k;
      }
    }
    ranges[range_count] = at;
  }
  // Storage that is written before it is read: no need to zero n entries.
  auto spread_storage = std::make_unique_for_overwrite<std::byte[]>(n * sizeof(ReadIndexEntry));
  auto* spread = reinterpret_cast<ReadIndexEntry*>(spread_storage.get());
  parallel_for_index(chunks, [&](size_t c) {
    size_t* next = counts.data() + c * range_count;
    for (size_t i = chunk_begin(c); i < chunk_begin(c + 1); ++i) {
      spread[next[range_of(entries[i])]++] = entries[i];
    }
  });

  // Range r holds buckets [r << low, (r + 1) << low) and is spread back into
  // `entries`, at the same place, bucket by bucket.
  const size_t per_range = size_t{1} << low;
  constexpr size_t kRangesPerTask = 16;
  parallel_for_index((range_count + kRangesPerTask - 1) / kRangesPerTask, [&](size_t task) {
    std::vector<size_t> next(per_range);
    const size_t r_end = std::min(range_count, (task + 1) * kRangesPerTask);
    for (size_t r = task * kRangesPerTask; r < r_end; ++r) {
      const size_t first = ranges[r], last = ranges[r + 1];
      // starts[b + 1] counts bucket b until the running sum below; the
      // range's first bucket starts where the range does.
      size_t* range_starts = starts.data() + (r << low);
      std::fill(next.begin(), next.end(), 0);
      for (size_t k = first; k < last; ++k) ++next[bucket_of(spread[k]) & (per_range - 1)];
      size_t at = first;
      for (size_t b = 0; b < per_range; ++b) {
        range_starts[b] = at;
        at += next[b];
        next[b] = range_starts[b];
      }
      for (size_t k = first; k < last; ++k) {
        entries[next[bucket_of(spread[k]) & (per_range - 1)]++] = spread[k];
      }
      for (size_t b = 0; b < per_range; ++b) {
        const size_t end = b + 1 < per_range ? range_starts[b + 1] : last;
        sort_bucket(entries.begin() + static_cast<ptrdiff_t>(range_starts[b]),
                    entries.begin() + static_cast<ptrdiff_t>(end));
      }
    }
  });
  starts[range_count << low] = n;
  entries_ = std::move(entries);
}

Result<ReadIndex> ReadIndex::scan(const FileReader& file) {
  std::vector<ReadIndexEntry> entries;
  if (auto table = FileReadsTable::of(file)) entries.reserve((*table)->row_capacity());
  MF_TRY(for_each_read_id_batch(file, [&](uint64_t b, const arrow::FixedSizeBinaryArray& ids) -> Status {
    int64_t n = ids.length();
    if (b > UINT32_MAX || static_cast<uint64_t>(n) > uint64_t{UINT32_MAX} + 1) {
      return fail(err::InvalidState{"reads table too large to index"});
    }
    for (int64_t r = 0; r < n; ++r) {
      entries.push_back(
          {ReadId::from_bytes(ids.GetValue(r)), static_cast<uint32_t>(b), static_cast<uint32_t>(r)});
    }
    return ok();
  }));
  return ReadIndex(std::move(entries));
}

std::optional<size_t> ReadIndex::lookup(const ReadId& id) const {
  if (entries_.empty()) return std::nullopt;
  auto key = sort_key(id);
  size_t bucket = key.first >> (64 - bucket_bits_);
  auto first = entries_.begin() + static_cast<ptrdiff_t>(bucket_starts_[bucket]);
  auto last = entries_.begin() + static_cast<ptrdiff_t>(bucket_starts_[bucket + 1]);
  // The last entry with this id: the one before the first greater id.
  auto after = std::upper_bound(first, last, key, [](const auto& k, const ReadIndexEntry& e) {
    return k < sort_key(e.read_id);
  });
  if (after == first || (after - 1)->read_id != id) return std::nullopt;
  return static_cast<size_t>(after - 1 - entries_.begin());
}

Result<std::shared_ptr<const ReadIndex>> ensure_read_index(const FileReader& file) {
  if (auto* cached = file.read_index_cell.get()) return *cached;
  if (file.path()) {
    // A file is bound to its sidecar by its identifier: one that is not a
    // UUID can never be bound, and is never indexed.
    MF_TRY(parse_read_id(file.footer().file_identifier));
  }
  MF_TRY_ASSIGN(std::shared_ptr<const ReadIndex> persisted, load_sidecar_read_index(file));
  if (persisted) return file.read_index_cell.set_if_empty(std::move(persisted));
  MF_TRY_ASSIGN(ReadIndex index, ReadIndex::scan(file));
  return file.read_index_cell.set_if_empty(std::make_shared<const ReadIndex>(std::move(index)));
}

Status check_indexed_row(const arrow::Array& column, const ReadId& requested, uint64_t batch, uint64_t row) {
  if (row >= static_cast<uint64_t>(column.length())) {
    return fail(err::SidecarRowOutOfBounds{requested, batch, row, static_cast<uint64_t>(column.length())});
  }
  const auto& ids = static_cast<const arrow::FixedSizeBinaryArray&>(column);
  if (ids.byte_width() != 16) {
    return std::unexpected(read_id_width_error(ids.byte_width()));
  }
  ReadId found = ReadId::from_bytes(ids.GetValue(static_cast<int64_t>(row)));
  if (found != requested) return fail(err::SidecarIndexMismatch{requested, found, batch, row});
  return ok();
}

namespace {

// Where a selected id lies in the reads table. `batch` is kAbsent for an id
// the index lacks.
struct Place {
  static constexpr uint64_t kAbsent = UINT64_MAX;
  uint64_t batch = kAbsent;
  uint32_t row = 0;
};

// Looks every id up. Each lookup is a few cache misses into the index, so
// the ids are shared out in chunks over the worker pool.
std::vector<Place> places_of(const ReadIndex& index, std::span<const ReadId> ids) {
  std::vector<Place> places(ids.size());
  constexpr size_t kChunk = 8192;
  parallel_for_index((ids.size() + kChunk - 1) / kChunk, [&](size_t c) {
    const size_t end = std::min(ids.size(), (c + 1) * kChunk);
    for (size_t k = c * kChunk; k < end; ++k) {
      if (auto pos = index.lookup(ids[k])) {
        const ReadIndexEntry& e = index.entries()[*pos];
        places[k] = {e.batch, e.row};
      }
    }
  });
  return places;
}

Result<std::vector<std::vector<ReadData>>> reads_at_index(const FileReader& file,
                                                          std::span<const ReadId> selection) {
  std::vector<std::vector<ReadData>> out;
  if (selection.empty()) return out;
  MF_TRY_ASSIGN(auto index, ensure_read_index(file));
  const std::vector<Place> places = places_of(*index, selection);
  MF_TRY_ASSIGN(auto table, FileReadsTable::of(file));
  const uint64_t batches = table->batch_count();

  // The found ids grouped by batch (ascending), each batch's in selection
  // order. An index entry can name a batch past the table's last one (a
  // sidecar that does not describe the file): the lowest such batch fails
  // once every batch before it has been read.
  std::vector<size_t> starts(static_cast<size_t>(batches) + 1, 0);
  std::optional<uint64_t> first_missing_batch;
  for (const Place& p : places) {
    if (p.batch == Place::kAbsent) continue;
    if (p.batch >= batches) {
      if (!first_missing_batch || p.batch < *first_missing_batch) first_missing_batch = p.batch;
      continue;
    }
    ++starts[p.batch + 1];
  }
  std::vector<uint32_t> used_batches;
  for (uint64_t b = 0; b < batches; ++b) {
    if (starts[b + 1] != 0) used_batches.push_back(static_cast<uint32_t>(b));
    starts[b + 1] += starts[b];
  }
  struct Wanted {
    ReadId id;
    uint32_t row;
  };
  std::vector<Wanted> wanted(starts[batches]);  // read in turn by each batch's decoding
  {
    std::vector<size_t> next(starts.begin(), starts.end() - 1);
    for (size_t k = 0; k < places.size(); ++k) {
      const uint64_t b = places[k].batch;
      if (b < batches) wanted[next[b]++] = {selection[k], places[k].row};
    }
  }

  // Each batch is decoded on the pool into its own list; the error reported
  // is that of the lowest failing batch, as if they were read in turn.
  out.resize(used_batches.size());
  MF_TRY(parallel_for_each_in_order<Pod5Error>(used_batches.size(), [&](size_t u) -> Status {
    const uint32_t b = used_batches[u];
    MF_TRY_ASSIGN(auto batch, table->batch(b));
    MF_TRY_ASSIGN(ReadsBatchView view, ReadsBatchView::bind(batch, /*alias_mode=*/true));
    std::vector<ReadData>& records = out[u];
    records.reserve(starts[b + 1] - starts[b]);
    for (size_t w = starts[b]; w < starts[b + 1]; ++w) {
      MF_TRY(check_indexed_row(view.read_ids(), wanted[w].id, b, wanted[w].row));
      MF_TRY_ASSIGN(ReadData record, view.read_data(wanted[w].row));
      records.push_back(std::move(record));
    }
    return ok();
  }));
  if (first_missing_batch) {
    return fail(err::Arrow{ArrowError{
        static_cast<int>(arrow::StatusCode::Invalid),
        fmt::format("Invalid argument error: Cannot set batch to index {} from {} total batches",
                    *first_missing_batch, batches)}});
  }
  return out;
}

Result<ReadData> read_at_index(const FileReader& file, const ReadId& id) {
  MF_TRY_ASSIGN(auto index, ensure_read_index(file));
  auto pos = index->lookup(id);
  if (!pos) return fail(err::ReadNotFound{id});
  const ReadIndexEntry& e = index->entries()[*pos];
  MF_TRY_ASSIGN(auto batch, reads_batch(file, e.batch));
  if (e.row >= static_cast<uint64_t>(batch->num_rows())) {
    return fail(err::SidecarRowOutOfBounds{id, e.batch, e.row, static_cast<uint64_t>(batch->num_rows())});
  }
  MF_TRY_ASSIGN(ReadData record, decode_read_row(*batch, e.row, /*alias_mode=*/true));
  if (record.read_id != id) return fail(err::SidecarIndexMismatch{id, record.read_id, e.batch, e.row});
  return record;
}

}  // namespace

Result<std::vector<std::vector<ReadData>>> get_reads_indexed_by_batch(const FileReader& file,
                                                                      std::span<const ReadId> selection) {
  return file.unless_changed(reads_at_index(file, selection));
}

Result<std::vector<ReadData>> get_reads_indexed(const FileReader& file, std::span<const ReadId> selection) {
  MF_TRY_ASSIGN(auto by_batch, get_reads_indexed_by_batch(file, selection));
  return flatten_records(std::move(by_batch));
}

Result<std::vector<ReadData>> get_reads_indexed(const FileReader& file,
                                                const std::unordered_set<ReadId>& selection) {
  const std::vector<ReadId> ids(selection.begin(), selection.end());
  return get_reads_indexed(file, ids);
}

std::vector<ReadData> flatten_records(std::vector<std::vector<ReadData>>&& lists) {
  if (lists.size() == 1) return std::move(lists.front());
  size_t total = 0;
  for (const auto& list : lists) total += list.size();
  std::vector<ReadData> out;
  out.reserve(total);
  for (auto& list : lists) {
    std::move(list.begin(), list.end(), std::back_inserter(out));
    std::vector<ReadData>().swap(list);
  }
  return out;
}

Result<ReadData> get_read_indexed(const FileReader& file, const ReadId& id) {
  return file.unless_changed(read_at_index(file, id));
}

void autoindex(const FileReader& file, uint64_t limit) {
  auto count = read_count(file);
  uint64_t n = count ? *count : UINT64_MAX;
  if (n <= limit) (void)ensure_read_index(file);
}

}  // namespace marrowfin
