#include "core/pod5/reader/read_index.hpp"

#include "core/pod5/reader/batch_lengths.hpp"

#include <algorithm>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "core/pod5/arrow_ipc.hpp"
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

Result<std::shared_ptr<arrow::ipc::RecordBatchFileReader>> open_reads_table(
    const FileReader& file, const std::optional<std::vector<int>>& columns) {
  MF_TRY_ASSIGN(const EmbeddedFile* entry, file.reads_table_entry());
  return file.open_embedded_table(*entry, columns);
}

template <class OnBatch>
Status walk_id_batches(const FileReader& file, OnBatch&& on_batch) {
  MF_TRY_ASSIGN(auto reader, open_reads_table(file, std::vector<int>{0}));
  int batches = reader->num_record_batches();
  for (int b = 0; b < batches; ++b) {
    MF_TRY_ASSIGN(auto batch, read_record_batch(*reader, b));
    if (batch->num_columns() < 1) {
      return fail(err::InvalidField{"read_id", "Expected FixedSizeBinaryArray"});
    }
    const auto& column = batch->column(0);
    if (column->type_id() != arrow::Type::FIXED_SIZE_BINARY) {
      return fail(err::InvalidField{"read_id", "Expected FixedSizeBinaryArray"});
    }
    const auto& ids = static_cast<const arrow::FixedSizeBinaryArray&>(*column);
    if (ids.byte_width() != 16) continue;  // rows of another width are not read ids
    MF_TRY(on_batch(static_cast<uint64_t>(b), ids));
  }
  return ok();
}

// Walks the read-id column (the reads table's first column) batch by batch.
template <class OnBatch>
Status for_each_id_batch(const FileReader& file, OnBatch&& on_batch) {
  return file.unless_changed(walk_id_batches(file, on_batch));
}

// The fast reader refuses a sidecar's claimed total with this leading text;
// the count then falls back to reading every batch header.
bool is_claim_refuted(const Pod5Error& e) {
  auto* ipc = e.as<err::InvalidArrowIpc>();
  return ipc && ipc->text.starts_with("claimed row total refuted");
}

}  // namespace

ReadIndex::ReadIndex(std::vector<ReadIndexEntry> entries) : entries_(std::move(entries)) {
  std::stable_sort(entries_.begin(), entries_.end(), [](const ReadIndexEntry& x, const ReadIndexEntry& y) {
    return sort_key(x.read_id) < sort_key(y.read_id);
  });
}

Result<ReadIndex> ReadIndex::scan(const FileReader& file) {
  std::vector<ReadIndexEntry> entries;
  MF_TRY(for_each_id_batch(file, [&](uint64_t b, const arrow::FixedSizeBinaryArray& ids) -> Status {
    int64_t n = ids.length();
    if (b > UINT32_MAX || static_cast<uint64_t>(n) > uint64_t{UINT32_MAX} + 1) {
      return fail(err::InvalidState{"reads table too large to index"});
    }
    entries.reserve(entries.size() + static_cast<size_t>(n));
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
  size_t base = 0, size = entries_.size();
  while (size > 1) {
    size_t half = size / 2;
    size_t mid = base + half;
    if (!(sort_key(entries_[mid].read_id) > key)) base = mid;
    size -= half;
  }
  if (entries_[base].read_id == id) return base;
  return std::nullopt;
}

namespace {

Result<uint64_t> count_reads(const FileReader& file) {
  MF_TRY_ASSIGN(const EmbeddedFile* entry, file.reads_table_entry());
  uint64_t end;
  if (__builtin_add_overflow(entry->offset, entry->length, &end) || end > file.size()) {
    return fail(err::InvalidFooter{fmt::format("Reads table extends beyond file: {}..{} > {}", entry->offset,
                                               entry->offset + entry->length, file.size())});
  }
  std::span<const uint8_t> table(file.data() + entry->offset, entry->length);
  const std::optional<SidecarHints>& hints = load_sidecar_batch_rows(file);
  std::optional<uint64_t> claim;
  if (hints && hints->read_count) claim = hints->read_count;

  const BatchLengthCheck check = batch_length_check(table, "reads table", kReadsTableMinRowBytes);
  std::optional<uint64_t> total;
  if (claim) {
    MF_TRY_ASSIGN(auto footer, ipc_file_footer(table));
    auto located = parse_ipc_footer(footer, table, std::nullopt, claim, check);
    if (located) {
      total = located->total_rows;
    } else if (!is_claim_refuted(located.error())) {
      return std::unexpected(std::move(located.error()));
    }
  }
  if (!total) {
    MF_TRY_ASSIGN(auto footer, ipc_file_footer(table));
    MF_TRY_ASSIGN(SignalLocator located, parse_ipc_footer(footer, table, std::nullopt, std::nullopt, check));
    total = located.total_rows;
  }
  return *total;
}

}  // namespace

Result<uint64_t> read_count(const FileReader& file) {
  if (const uint64_t* cached = file.read_count_cell.get()) return *cached;
  MF_TRY_ASSIGN(uint64_t total, file.unless_changed(count_reads(file)));
  return file.read_count_cell.set_if_empty(total);
}

Result<std::vector<ReadId>> read_ids(const FileReader& file) {
  std::vector<ReadId> out;
  MF_TRY(for_each_id_batch(file, [&](uint64_t, const arrow::FixedSizeBinaryArray& ids) -> Status {
    out.reserve(out.size() + static_cast<size_t>(ids.length()));
    for (int64_t r = 0; r < ids.length(); ++r) out.push_back(ReadId::from_bytes(ids.GetValue(r)));
    return ok();
  }));
  return out;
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

namespace {

Result<std::vector<ReadData>> reads_at_index(const FileReader& file,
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
  MF_TRY_ASSIGN(auto reader, open_reads_table(file, std::nullopt));
  out.reserve(std::min(selection.size(), index->size()));
  int batches = reader->num_record_batches();
  for (const auto& [b, rows] : by_batch) {
    if (b >= static_cast<uint64_t>(batches)) {
      return fail(err::Arrow{ArrowError{
          static_cast<int>(arrow::StatusCode::Invalid),
          fmt::format("Invalid argument error: Cannot set batch to index {} from {} total batches", b,
                      batches)}});
    }
    MF_TRY_ASSIGN(auto batch, read_record_batch(*reader, static_cast<int>(b)));
    if (!batch) return fail(err::BatchIndexOutOfBounds{b, static_cast<uint64_t>(batches)});
    MF_TRY_ASSIGN(ReadsBatchView view, ReadsBatchView::bind(batch, /*alias_mode=*/true));
    for (const auto& [id, row] : rows) {
      MF_TRY(check_indexed_row(view.read_ids(), id, b, row));
      MF_TRY_ASSIGN(ReadData record, view.read_data(row));
      record.source_file = file.identity();
      out.push_back(std::move(record));
    }
  }
  return out;
}

}  // namespace

Result<std::vector<ReadData>> get_reads_indexed(const FileReader& file,
                                                const std::unordered_set<ReadId>& selection) {
  return file.unless_changed(reads_at_index(file, selection));
}

void autoindex(const FileReader& file, uint64_t limit) {
  auto count = read_count(file);
  uint64_t n = count ? *count : UINT64_MAX;
  if (n <= limit) (void)ensure_read_index(file);
}

}  // namespace marrowfin
