#include "core/pod5/sidecar/writer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <arrow/api.h>
#include <fmt/format.h>

#include "core/pod5/arrow_pool.hpp"
#include "core/pod5/ipc/arrow_reader.hpp"
#include "core/pod5/sidecar/design_text.hpp"
#include "core/pod5/writer/file_output.hpp"
#include "core/pod5/writer/ipc_file_writer.hpp"
#include "core/pod5/writer/pending_output.hpp"
#include "core/pod5/writer/table_conventions.hpp"
#include "core/util/alloc_guard.hpp"
#include "core/util/path_order.hpp"
#include "core/util/utf8.hpp"

namespace marrowfin {
namespace {

template <class T>
Result<T> arrow_value(arrow::Result<T> r) {
  if (!r.ok()) return std::unexpected(arrow_error(r.status()));
  return std::move(*r);
}

// A column's values and validity bitmap, filled row by row.
template <class T>
struct NullableBuffers {
  std::shared_ptr<arrow::Buffer> values;
  std::shared_ptr<arrow::Buffer> validity;
  int64_t nulls = 0;
};

template <class T>
Result<NullableBuffers<T>> allocate_nullable(int64_t n) {
  NullableBuffers<T> b;
  MF_TRY_ASSIGN(std::unique_ptr<arrow::Buffer> values,
                arrow_value(arrow::AllocateBuffer(n * sizeof(T), arrow_pool())));
  std::memset(values->mutable_data(), 0, static_cast<size_t>(n) * sizeof(T));
  b.values = std::move(values);
  MF_TRY_ASSIGN(b.validity, arrow_value(arrow::AllocateEmptyBitmap(n)));
  b.nulls = n;
  return b;
}

bool holds_cell(const LabelEntry& e) { return e.label != kNoLabelCell; }
bool holds_cell(const ScoreEntry& e) { return !std::isnan(e.score); }

// Calls put(row, entry) for every index row whose read id has an entry in the
// column: one entry of an id goes to every index row of that id, and a run
// of entries as long as the index's rows of that id goes to them one by one.
// Both lists are sorted by read id, so one merge walk finds every cell; an
// index row out of order (never made by the model's operations) restarts
// the walk by binary search, so the cells are those of a search per row
// either way. Entries of reads not in the index are never looked at.
template <class Entry, class Put>
void for_each_cell(const std::vector<ReadIndexEntry>& index, const std::vector<Entry>& entries, Put&& put) {
  size_t j = 0;
  std::pair<uint64_t, uint64_t> previous{0, 0};
  auto key_at = [&](size_t k) { return read_id_key(entries[k].read_id); };
  for (size_t row = 0; row < index.size();) {
    const auto key = read_id_key(index[row].read_id);
    size_t rows_of_id = 1;
    while (row + rows_of_id < index.size() && read_id_key(index[row + rows_of_id].read_id) == key) ++rows_of_id;
    if (key < previous) {
      j = static_cast<size_t>(std::lower_bound(entries.begin(), entries.end(), key,
                                               [](const Entry& e, const auto& k) {
                                                 return read_id_key(e.read_id) < k;
                                               }) -
                              entries.begin());
    }
    previous = key;
    while (j < entries.size() && key_at(j) < key) ++j;
    size_t entries_of_id = 0;
    while (j + entries_of_id < entries.size() && key_at(j + entries_of_id) == key) ++entries_of_id;
    const bool one_each = entries_of_id > 1 && entries_of_id == rows_of_id;
    if (entries_of_id > 0)
      for (size_t k = 0; k < rows_of_id; ++k) {
        const Entry& e = entries[one_each ? j + k : j];
        if (holds_cell(e)) put(row + k, e);
      }
    row += rows_of_id;
  }
}

Result<std::shared_ptr<arrow::Array>> label_cells(const std::vector<ReadIndexEntry>& index,
                                                  const AnnotationColumn& column,
                                                  const std::shared_ptr<arrow::DataType>& type,
                                                  std::shared_ptr<arrow::Array>& dictionary) {
  const auto n = static_cast<int64_t>(index.size());
  MF_TRY_ASSIGN(auto b, allocate_nullable<int32_t>(n));
  auto* keys = reinterpret_cast<int32_t*>(b.values->mutable_data());
  uint8_t* valid = b.validity->mutable_data();
  for_each_cell(index, column.entries, [&](size_t row, const LabelEntry& e) {
    keys[row] = e.label;
    arrow::bit_util::SetBit(valid, static_cast<int64_t>(row));
    --b.nulls;
  });
  arrow::StringBuilder labels(arrow_pool());
  if (auto st = labels.AppendValues(column.labels); !st.ok()) return std::unexpected(arrow_error(st));
  MF_TRY_ASSIGN(dictionary, arrow_value(labels.Finish()));
  auto indices = std::make_shared<arrow::Int32Array>(n, b.values, b.validity, b.nulls);
  // Refuses a key outside the dictionary.
  return arrow_value(arrow::DictionaryArray::FromArrays(type, indices, dictionary));
}

std::shared_ptr<arrow::Array> score_cells(const std::vector<ReadIndexEntry>& index, const ScoreColumn& column,
                                          NullableBuffers<float> b) {
  auto* values = reinterpret_cast<float*>(b.values->mutable_data());
  uint8_t* valid = b.validity->mutable_data();
  for_each_cell(index, column.entries, [&](size_t row, const ScoreEntry& e) {
    values[row] = e.score;
    arrow::bit_util::SetBit(valid, static_cast<int64_t>(row));
    --b.nulls;
  });
  return std::make_shared<arrow::FloatArray>(static_cast<int64_t>(index.size()), b.values, b.validity,
                                             b.nulls);
}

Result<std::vector<std::shared_ptr<arrow::Array>>> index_columns(const std::vector<ReadIndexEntry>& index) {
  const auto n = static_cast<int64_t>(index.size());
  MF_TRY_ASSIGN(std::shared_ptr<arrow::Buffer> ids, arrow_value(arrow::AllocateBuffer(n * 16, arrow_pool())));
  MF_TRY_ASSIGN(std::shared_ptr<arrow::Buffer> batches,
                arrow_value(arrow::AllocateBuffer(n * 4, arrow_pool())));
  MF_TRY_ASSIGN(std::shared_ptr<arrow::Buffer> rows, arrow_value(arrow::AllocateBuffer(n * 4, arrow_pool())));
  uint8_t* id_out = ids->mutable_data();
  auto* batch_out = reinterpret_cast<uint32_t*>(batches->mutable_data());
  auto* row_out = reinterpret_cast<uint32_t*>(rows->mutable_data());
  for (size_t i = 0; i < index.size(); ++i) {
    std::memcpy(id_out + 16 * i, index[i].read_id.bytes.data(), 16);
    batch_out[i] = index[i].batch;
    row_out[i] = index[i].row;
  }
  return std::vector<std::shared_ptr<arrow::Array>>{
      std::make_shared<arrow::FixedSizeBinaryArray>(arrow::fixed_size_binary(16), n, ids),
      std::make_shared<arrow::UInt32Array>(n, batches), std::make_shared<arrow::UInt32Array>(n, rows)};
}

// A little more than the encoded file's size: every buffer of the one batch
// and the dictionaries with their padding, the metadata and the framing.
int64_t expected_size(const Sidecar& sidecar, size_t metadata_bytes) {
  const auto n = static_cast<int64_t>(sidecar.index_entries.size());
  const int64_t bitmap = n / 8 + 1;
  int64_t size = 65536 + 2 * static_cast<int64_t>(metadata_bytes) + n * 24;
  for (const AnnotationColumn& c : sidecar.annotations) {
    size += 4 * n + bitmap + 1024;
    for (const std::string& label : c.labels) size += static_cast<int64_t>(label.size()) + 4;
  }
  size += static_cast<int64_t>(sidecar.scores.size()) * (4 * n + bitmap + 1024);
  return size;
}

// The whole sidecar file, encoded in memory.
Result<std::shared_ptr<arrow::Buffer>> encode_sidecar(std::string_view path, const Pod5Identity& identity,
                                                      const Sidecar& sidecar) {
  MF_TRY_ASSIGN(auto metadata, sidecar_metadata(path, identity, sidecar));

  auto label_type = arrow::dictionary(arrow::int32(), arrow::utf8(), false);
  arrow::FieldVector fields{read_id_field(), plain_field("batch_idx", arrow::uint32()),
                            plain_field("row_idx", arrow::uint32())};
  for (const AnnotationColumn& c : sidecar.annotations) fields.push_back(arrow::field(c.name, label_type, true));
  for (const ScoreColumn& c : sidecar.scores) {
    if (sidecar.annotation(c.name))
      return fail(err::Parse{fmt::format("'{}' is both a label and a score column; a name is one column",
                                         c.name)});
    fields.push_back(arrow::field(c.name, arrow::float32(), true));
  }
  std::vector<std::string> keys, values;
  size_t metadata_bytes = 0;
  for (auto& [k, v] : metadata) {
    metadata_bytes += k.size() + v.size();
    keys.push_back(k);
    values.push_back(std::move(v));
  }
  auto schema = arrow::schema(fields, arrow::key_value_metadata(std::move(keys), std::move(values)));

  const auto& index = sidecar.index_entries;
  MF_TRY_ASSIGN(auto columns, index_columns(index));
  std::vector<std::pair<int64_t, std::shared_ptr<arrow::Array>>> dictionaries;
  for (const AnnotationColumn& c : sidecar.annotations) {
    std::shared_ptr<arrow::Array> dictionary;
    MF_TRY_ASSIGN(auto cells, label_cells(index, c, label_type, dictionary));
    // Dictionary ids follow the dictionary fields in schema order.
    dictionaries.emplace_back(static_cast<int64_t>(dictionaries.size()), std::move(dictionary));
    columns.push_back(std::move(cells));
  }
  for (const ScoreColumn& c : sidecar.scores) {
    MF_TRY_ASSIGN(auto buffers, allocate_nullable<float>(static_cast<int64_t>(index.size())));
    columns.push_back(score_cells(index, c, std::move(buffers)));
  }
  auto batch = arrow::RecordBatch::Make(schema, static_cast<int64_t>(index.size()), std::move(columns));
  return ipc_file_in_memory(schema, dictionaries, {batch}, expected_size(sidecar, metadata_bytes));
}

// All of `bytes` through a second descriptor on the temporary file, checked
// to be the file the pending output created: a name swapped for a link in
// the directory meanwhile is refused, not followed.
Status write_content(const PendingOutput& pending, const arrow::Buffer& bytes) {
  MF_TRY_ASSIGN(UniqueFd fd, pending.reopen());
  FileOutput out(std::move(fd), 0, 0);  // unbuffered: one write of the whole content
  MF_TRY(out.write({bytes.data(), static_cast<size_t>(bytes.size())}));
  return out.close();
}

}  // namespace

std::optional<std::string> batch_rows_text(const BatchRowRuns& runs) {
  std::string text;
  size_t i = 0;
  while (i < runs.size()) {
    uint64_t batches = runs[i].batches;
    const uint64_t rows = runs[i].rows;
    for (++i; i < runs.size() && runs[i].rows == rows; ++i) batches += runs[i].batches;
    if (!text.empty()) text += ',';
    fmt::format_to(std::back_inserter(text), "{}x{}", batches, rows);
    if (text.size() > kMaxBatchRowsText) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> sidecar_source_name(std::string_view sidecar_path) {
  auto components = path_components(sidecar_path);
  if (components.empty() || components.back().kind != PathComponentKind::Name) return std::nullopt;
  std::string_view name = components.back().name;
  if (!utf8::valid(name) || !name.ends_with(".p5s")) return std::nullopt;
  name.remove_suffix(4);
  return std::string(name);
}

Result<std::map<std::string, std::string>> sidecar_metadata(std::string_view path, const Pod5Identity& identity,
                                                            const Sidecar& sidecar) {
  std::map<std::string, std::string> m;  // std::string orders by unsigned bytes
  m["marrowfin:p5s_version"] = sidecar.scores.empty() ? "1" : "2";
  m["marrowfin:file_identifier"] = identity.file_identifier.to_string();
  m["marrowfin:pod5_size"] = fmt::format("{}", identity.size);
  if (auto name = sidecar_source_name(path)) m["marrowfin:source_name"] = std::move(*name);
  m["marrowfin:read_count"] = fmt::format("{}", sidecar.index_entries.size());
  m["marrowfin:writer"] = kSidecarWriter;
  if (sidecar.design) {
    MF_TRY_ASSIGN(m["marrowfin:design"], design_json(*sidecar.design));
  }
  if (sidecar.signal_batch_rows) {
    if (auto text = batch_rows_text(*sidecar.signal_batch_rows)) m["marrowfin:signal_batch_rows"] = std::move(*text);
  }
  return m;
}

Status write_sidecar(const std::string& path, const Pod5Identity& identity, const Sidecar& sidecar,
                     const std::optional<SidecarStamp>& stamp, const SidecarWriteHooks* hooks,
                     const std::function<Status()>& still_valid) {
  return catch_bad_alloc([&]() -> Status {
    MF_TRY_ASSIGN(auto bytes, encode_sidecar(path, identity, sidecar));
    MF_TRY_ASSIGN(PendingOutput pending, PendingOutput::create(path));
    if (hooks && hooks->after_create) hooks->after_create(pending.temporary_path());
    // Any failure from here drops the pending output, which removes the
    // temporary file. A failed write (a full disk, a file-size limit) is
    // one of the sidecar being written.
    if (Status written = write_content(pending, *bytes); !written)
      return std::unexpected(at_path(std::move(written.error()), path));
    if (hooks && hooks->before_check) hooks->before_check();
    if (stamp) MF_TRY(check_sidecar_unchanged(*stamp, path));
    if (still_valid) MF_TRY(still_valid());
    // The commit flushes the file to stable storage before the rename: the
    // labels carried over may exist nowhere else.
    return pending.commit();
  });
}

}  // namespace marrowfin
