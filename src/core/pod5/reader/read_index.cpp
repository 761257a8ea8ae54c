#include "core/pod5/reader/read_index.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "core/pod5/reader/reads_batches.hpp"
#include "core/pod5/reader/sidecar_source.hpp"

namespace marrowfin {
namespace {

// Big-endian 64-bit words compare like the id's bytes.
inline std::pair<uint64_t, uint64_t> sort_key(const ReadId& id) {
  uint64_t a, b;
  std::memcpy(&a, id.bytes.data(), 8);
  std::memcpy(&b, id.bytes.data() + 8, 8);
  return {__builtin_bswap64(a), __builtin_bswap64(b)};
}

}  // namespace

ReadIndex::ReadIndex(std::vector<ReadIndexEntry> entries) {
  // A stable bucket sort on the leading id bits, about eight entries to a
  // bucket, then a stable sort of each bucket. Read ids are random UUIDs, so
  // the whole sort stays close to linear and cache-friendly at any size; a
  // crafted file of equal prefixes only falls back to an ordinary sort.
  const size_t n = entries.size();
  const int bits = std::clamp(static_cast<int>(std::bit_width(n)) - 3, 8, 24);
  auto bucket_of = [bits](const ReadIndexEntry& e) { return sort_key(e.read_id).first >> (64 - bits); };
  auto less = [](const ReadIndexEntry& x, const ReadIndexEntry& y) {
    return sort_key(x.read_id) < sort_key(y.read_id);
  };
  std::vector<size_t>& starts = bucket_starts_;
  bucket_bits_ = bits;
  starts.assign((size_t{1} << bits) + 1, 0);
  // A persisted index is stored in order: the counting pass confirms it,
  // and the buckets then hold it as it is.
  bool ordered = true;
  std::pair<uint64_t, uint64_t> previous{0, 0};
  for (const ReadIndexEntry& e : entries) {
    auto key = sort_key(e.read_id);
    ordered &= !(key < previous);
    previous = key;
    ++starts[(key.first >> (64 - bits)) + 1];
  }
  for (size_t b = 1; b < starts.size(); ++b) starts[b] += starts[b - 1];
  if (ordered) {
    entries_ = std::move(entries);
    return;
  }
  entries_.resize(n);
  {
    std::vector<size_t> next(starts.begin(), starts.end() - 1);
    for (const ReadIndexEntry& e : entries) entries_[next[bucket_of(e)]++] = e;
  }
  std::vector<ReadIndexEntry>().swap(entries);
  for (size_t b = 0; b + 1 < starts.size(); ++b) {
    auto first = entries_.begin() + static_cast<ptrdiff_t>(starts[b]);
    auto last = entries_.begin() + static_cast<ptrdiff_t>(starts[b + 1]);
    if (last - first > 32) {
      std::stable_sort(first, last, less);
      continue;
    }
    for (auto it = first + (first != last); it < last; ++it) {  // insertion sort: stable, no allocation
      ReadIndexEntry moving = *it;
      auto hole = it;
      for (; hole != first && less(moving, *(hole - 1)); --hole) *hole = *(hole - 1);
      *hole = moving;
    }
  }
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
    return fail(
        err::InvalidUuid{fmt::format("invalid length: expected 16 bytes, found {}", ids.byte_width())});
  }
  ReadId found = ReadId::from_bytes(ids.GetValue(static_cast<int64_t>(row)));
  if (found != requested) return fail(err::SidecarIndexMismatch{requested, found, batch, row});
  return ok();
}

Result<std::vector<ReadData>> get_reads_indexed(const FileReader& file,
                                                const std::unordered_set<ReadId>& selection) {
  std::vector<ReadData> out;
  if (selection.empty()) return out;
  MF_TRY_ASSIGN(auto index, ensure_read_index(file));
  std::map<uint32_t, std::vector<std::pair<ReadId, uint32_t>>> by_batch;
  for (const ReadId& id : selection) {
    auto pos = index->lookup(id);
    if (!pos) continue;
    const ReadIndexEntry& e = index->entries()[*pos];
    by_batch[e.batch].emplace_back(id, e.row);
  }
  MF_TRY_ASSIGN(auto table, FileReadsTable::of(file));
  out.reserve(std::min(selection.size(), index->size()));
  uint64_t batches = table->batch_count();
  for (const auto& [b, rows] : by_batch) {
    if (b >= batches) {
      return fail(err::Arrow{ArrowError{
          static_cast<int>(arrow::StatusCode::Invalid),
          fmt::format("Invalid argument error: Cannot set batch to index {} from {} total batches", b,
                      batches)}});
    }
    MF_TRY_ASSIGN(auto batch, table->batch(b));
    MF_TRY_ASSIGN(ReadsBatchView view, ReadsBatchView::bind(batch, /*alias_mode=*/true));
    for (const auto& [id, row] : rows) {
      MF_TRY(check_indexed_row(view.read_ids(), id, b, row));
      MF_TRY_ASSIGN(ReadData record, view.read_data(row));
      out.push_back(std::move(record));
    }
  }
  return out;
}

Result<ReadData> get_read_indexed(const FileReader& file, const ReadId& id) {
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

void autoindex(const FileReader& file, uint64_t limit) {
  auto count = read_count(file);
  uint64_t n = count ? *count : UINT64_MAX;
  if (n <= limit) (void)ensure_read_index(file);
}

}  // namespace marrowfin
