#include "core/pod5/reader/indexed_reads.hpp"

#include <algorithm>

#include <arrow/array.h>

#include "core/pod5/ipc/arrow_reader.hpp"
#include "core/pod5/reader/read_index.hpp"
#include "core/pod5/reads_table.hpp"
#include "core/util/parallel.hpp"
#include <fmt/format.h>

namespace marrowfin {
namespace {

// A wanted read's place in the reads table.
struct Hit {
  uint32_t batch;
  uint32_t row;
  ReadId id;
};

// The wanted ids the index holds, each with the last index entry of its id,
// in ascending id order. Walks whichever side is smaller, so that a file of a
// few thousand reads costs little against millions of wanted ids and the
// other way round; both walks find the same hits.
std::vector<Hit> find_hits(const ReadIndex& index, std::span<const ReadId> wanted) {
  std::vector<Hit> hits;
  const auto& entries = index.entries();
  if (wanted.size() <= entries.size()) {
    for (const ReadId& id : wanted) {
      if (auto pos = index.lookup(id)) hits.push_back({entries[*pos].batch, entries[*pos].row, id});
    }
    return hits;
  }
  // Both sides ascend: each index id is searched for from the previous one's
  // place on, by doubling steps, so the walk costs about log(wanted / index)
  // comparisons per entry.
  auto cursor = wanted.begin();
  const auto end = wanted.end();
  for (size_t i = 0; i < entries.size() && cursor != end; ++i) {
    if (i + 1 < entries.size() && entries[i + 1].read_id == entries[i].read_id) continue;  // last of a run
    const ReadId& id = entries[i].read_id;
    auto lo = cursor, hi = cursor;  // everything before lo is below id
    for (size_t step = 1; hi != end && *hi < id; step *= 2) {
      lo = hi + 1;
      hi = static_cast<size_t>(end - lo) > step ? lo + static_cast<ptrdiff_t>(step) : end;
    }
    cursor = std::lower_bound(lo, hi, id);
    if (cursor != end && *cursor == id) hits.push_back({entries[i].batch, entries[i].row, id});
  }
  return hits;
}

// The batch's column `name` if it has Arrow type `type`: MissingField or
// InvalidField(name, expected) otherwise.
Result<const arrow::Array*> typed_column(const arrow::RecordBatch& batch, const char* name, arrow::Type::type type,
                                         const char* expected) {
  auto column = batch.GetColumnByName(name);
  if (!column) return fail(err::MissingField{name});
  if (column->type_id() != type) return fail(err::InvalidField{name, expected});
  return column.get();
}

Result<std::vector<IndexedRead>> index_one_file(const FileReader& file, std::span<const ReadId> wanted) {
  MF_TRY_ASSIGN(auto index, ensure_read_index(file));
  std::vector<Hit> hits = find_hits(*index, wanted);
  // A wanted id the index lacks: the index must be the table's own for the
  // miss to mean the file lacks it.
  if (hits.size() < wanted.size()) MF_TRY(index->confirm_places(file));
  // Batches ascending; within a batch the ids keep their ascending order.
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.batch < b.batch; });

  MF_TRY_ASSIGN(const EmbeddedFile* entry, file.reads_table_entry());
  MF_TRY_ASSIGN(auto whole, file.open_embedded_table(*entry));
  // A table with several read_id columns is refused here too, as by every
  // other route, rather than taking the first for the reads' ids.
  MF_TRY(read_id_position(*whole->schema()));
  MF_TRY_ASSIGN(std::vector<int> columns,
                project_columns(*whole->schema(), {"read_id", "signal", "calibration_offset", "calibration_scale"}));
  MF_TRY_ASSIGN(auto reader, file.open_embedded_table(*entry, columns));
  const int batches = reader->num_record_batches();

  std::vector<IndexedRead> out;
  out.reserve(hits.size());
  for (size_t i = 0; i < hits.size();) {
    const uint32_t b = hits[i].batch;
    if (b >= static_cast<uint64_t>(batches)) {
      return fail(err::Arrow{ArrowError{
          static_cast<int>(arrow::StatusCode::Invalid),
          fmt::format("Invalid argument error: Cannot set batch to index {} from {} total batches", b, batches)}});
    }
    MF_TRY_ASSIGN(auto batch, read_record_batch(*reader, static_cast<int>(b)));
    if (!batch) return fail(err::BatchIndexOutOfBounds{b, static_cast<uint64_t>(batches)});
    MF_TRY_ASSIGN(auto* signal, typed_column(*batch, "signal", arrow::Type::LIST, "Expected ListArray"));
    MF_TRY_ASSIGN(auto* offset,
                  typed_column(*batch, "calibration_offset", arrow::Type::FLOAT, "Expected Float32Array"));
    MF_TRY_ASSIGN(auto* scale, typed_column(*batch, "calibration_scale", arrow::Type::FLOAT, "Expected Float32Array"));
    MF_TRY_ASSIGN(auto* ids, typed_column(*batch, "read_id", arrow::Type::FIXED_SIZE_BINARY,
                                          "Expected FixedSizeBinaryArray"));
    const auto& rows_list = static_cast<const arrow::ListArray&>(*signal);
    if (rows_list.values()->type_id() != arrow::Type::UINT64) {
      return fail(err::InvalidField{"signal", "Expected UInt64Array values"});
    }
    const auto& rows_values = static_cast<const arrow::UInt64Array&>(*rows_list.values());
    const auto& offsets = static_cast<const arrow::FloatArray&>(*offset);
    const auto& scales = static_cast<const arrow::FloatArray&>(*scale);

    for (; i < hits.size() && hits[i].batch == b; ++i) {
      const Hit& hit = hits[i];
      MF_TRY(check_indexed_row(*ids, hit.id, b, hit.row, *index));
      const int64_t row = hit.row;
      // The batch passed the structural check only: its list offsets are
      // checked here before they index the values.
      const int64_t begin = rows_list.value_offset(row), end = rows_list.value_offset(row + 1);
      if (begin < 0 || end < begin || end > rows_values.length()) {
        return fail(err::InvalidField{"signal", "List offsets out of range"});
      }
      IndexedRead read;
      read.read_id = hit.id;
      read.signal_rows.assign(rows_values.raw_values() + begin, rows_values.raw_values() + end);
      read.calibration_offset = offsets.Value(row);
      read.calibration_scale = scales.Value(row);
      out.push_back(std::move(read));
    }
  }
  return out;
}

}  // namespace

Result<std::vector<std::shared_ptr<FileReader>>> open_pod5_files_parallel(const std::vector<std::string>& paths,
                                                                        const FileOpenOptions& options) {
  // The first failure stops the others; readers opened so far are released
  // with the slots when the error is returned.
  return parallel_map_stop_on_error<std::shared_ptr<FileReader>>(
      paths.size(), [&](size_t i) { return in_file(FileReader::open(paths[i], options), paths[i]); });
}

Result<std::vector<std::vector<IndexedRead>>> index_pod5_files_parallel(
    const std::vector<std::shared_ptr<FileReader>>& files, std::span<const ReadId> wanted) {
  return parallel_map_stop_on_error<std::vector<IndexedRead>>(files.size(), [&](size_t i) {
    const FileReader& file = *files[i];
    Result<std::vector<IndexedRead>> found = index_one_file(file, wanted);
    if (!file.path()) return found;
    return in_file(std::move(found), *file.path());
  });
}

}  // namespace marrowfin
