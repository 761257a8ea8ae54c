#include "core/pod5/reader/read_index.hpp"

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "core/pod5/reader/index_places.hpp"
#include "core/pod5/reader/reads_batches.hpp"
#include "core/pod5/reader/sidecar_source.hpp"
#include "core/util/parallel.hpp"

namespace marrowfin {

ReadIndex::ReadIndex(std::vector<ReadIndexEntry> entries) {
  buckets_ = sort_into_buckets(entries);
  entries_ = std::move(entries);
}

ReadIndex::ReadIndex(std::vector<ReadIndexEntry> entries, std::string sidecar)
    : ReadIndex(std::move(entries)) {
  sidecar_ = std::move(sidecar);
  places_confirmed_ = std::make_unique<StoreOnce<std::optional<Pod5Error>>>();
}

Status ReadIndex::confirm_places(const FileReader& file) const {
  if (!places_confirmed_) return ok();
  const std::optional<Pod5Error>* outcome = places_confirmed_->get();
  if (!outcome) {
    Status checked = check_index_places(file, entries_, sidecar_);
    // Only the index's own verdict is kept: a table that could not be read
    // is asked again next time.
    if (!checked && !checked.error().is<err::Parse>()) return checked;
    outcome = &places_confirmed_->set_if_empty(checked ? std::nullopt : std::optional(checked.error()));
  }
  if (*outcome) return std::unexpected(**outcome);
  return ok();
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
  auto key = read_id_key(id);
  size_t bucket = buckets_.of(key.first);
  auto first = entries_.begin() + static_cast<ptrdiff_t>(buckets_.starts[bucket]);
  auto last = entries_.begin() + static_cast<ptrdiff_t>(buckets_.starts[bucket + 1]);
  // The last entry with this id: the one before the first greater id.
  auto after = std::upper_bound(first, last, key, [](const auto& k, const ReadIndexEntry& e) {
    return k < read_id_key(e.read_id);
  });
  if (after == first || (after - 1)->read_id != id) return std::nullopt;
  return static_cast<size_t>(after - 1 - entries_.begin());
}

Result<std::shared_ptr<const ReadIndex>> ensure_read_index(const FileReader& file) {
  const std::shared_ptr<const SidecarView> view = file.sidecar_view();
  if (auto* cached = view->read_index_cell.get()) return *cached;
  MF_TRY_ASSIGN(std::shared_ptr<const ReadIndex> persisted, load_sidecar_read_index(file));
  if (persisted) return view->read_index_cell.set_if_empty(std::move(persisted));
  MF_TRY_ASSIGN(ReadIndex index, ReadIndex::scan(file));
  return view->read_index_cell.set_if_empty(std::make_shared<const ReadIndex>(std::move(index)));
}

std::shared_ptr<const ReadIndex> resident_read_index(const FileReader& file) {
  const std::shared_ptr<const SidecarView> view = file.sidecar_view();
  const auto* cached = view->read_index_cell.get();
  return cached ? *cached : nullptr;
}

Status check_indexed_row(const arrow::Array& column, const ReadId& requested, uint64_t batch, uint64_t row,
                         const ReadIndex& index) {
  if (row >= static_cast<uint64_t>(column.length())) {
    return fail(err::SidecarRowOutOfBounds{requested, batch, row, static_cast<uint64_t>(column.length()),
                                           index.sidecar()});
  }
  const auto& ids = static_cast<const arrow::FixedSizeBinaryArray&>(column);
  if (ids.byte_width() != 16) {
    return std::unexpected(read_id_width_error(ids.byte_width()));
  }
  // A null slot holds no id: refused as the decoders refuse it, not taken
  // for the bytes under it.
  const auto at = static_cast<int64_t>(row);
  if (ids.IsNull(at)) return std::unexpected(null_slot_error("read_id", batch, at));
  ReadId found = ReadId::from_bytes(ids.GetValue(at));
  if (found != requested) {
    return fail(err::SidecarIndexMismatch{requested, found, batch, row, index.sidecar()});
  }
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
  bool missed = false;
  for (const Place& p : places) {
    if (p.batch == Place::kAbsent) {
      missed = true;
      continue;
    }
    if (p.batch >= batches) {
      if (!first_missing_batch || p.batch < *first_missing_batch) first_missing_batch = p.batch;
      continue;
    }
    ++starts[p.batch + 1];
  }
  // An id the index lacks: the index must be the table's own for the miss
  // to mean the file lacks it.
  if (missed) MF_TRY(index->confirm_places(file));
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
    MF_TRY_ASSIGN(ReadsBatchView view,
                  ReadsBatchView::bind(batch, b, /*alias_mode=*/true, file.run_lookup()));
    std::vector<ReadData>& records = out[u];
    records.reserve(starts[b + 1] - starts[b]);
    for (size_t w = starts[b]; w < starts[b + 1]; ++w) {
      MF_TRY(check_indexed_row(view.read_ids(), wanted[w].id, b, wanted[w].row, *index));
      MF_TRY_ASSIGN(ReadData record, view.read_data(wanted[w].row));
      record.origin = file.origin();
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
  if (!pos) {
    MF_TRY(index->confirm_places(file));
    return fail(err::ReadNotFound{id});
  }
  const ReadIndexEntry& e = index->entries()[*pos];
  MF_TRY_ASSIGN(auto batch, reads_batch(file, e.batch));
  if (e.row >= static_cast<uint64_t>(batch->num_rows())) {
    return fail(err::SidecarRowOutOfBounds{id, e.batch, e.row, static_cast<uint64_t>(batch->num_rows()),
                                           index->sidecar()});
  }
  MF_TRY_ASSIGN(ReadData record,
                decode_read_row(*batch, e.batch, e.row, /*alias_mode=*/true, file.run_lookup()));
  if (record.read_id != id) {
    return fail(err::SidecarIndexMismatch{id, record.read_id, e.batch, e.row, index->sidecar()});
  }
  record.origin = file.origin();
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
