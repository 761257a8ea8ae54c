#include "core/pod5/reader/reads_batches.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/pod5/ipc/arrow_reader.hpp"
#include "core/pod5/ipc/footer_check.hpp"
#include "core/pod5/ipc/native_reader.hpp"
#include "core/pod5/reader/batch_lengths.hpp"
#include "core/pod5/reader/sidecar_source.hpp"

namespace marrowfin {
namespace {

// The fast reader refuses a sidecar's claimed total with this leading text;
// the count then falls back to reading every batch header.
bool is_claim_refuted(const Pod5Error& e) {
  auto* ipc = e.as<err::InvalidArrowIpc>();
  return ipc && ipc->text.starts_with("claimed row total refuted");
}

}  // namespace

Result<std::shared_ptr<const FileReadsTable>> FileReadsTable::of(const FileReader& file) {
  // A table opened before this process forked may be in the middle of a read
  // by a thread the child does not have (its lock held, the Arrow reader's
  // state half changed): the child opens its own.
  const auto* cached = file.reads_table_cell.get();
  if (cached && (*cached)->fork_generation_ == fork_generation()) return *cached;
  MF_TRY_ASSIGN(const EmbeddedFile* entry, file.reads_table_entry());
  MF_TRY_ASSIGN(auto reader, file.open_embedded_table(*entry));
  // Checked once per open, before any route reads or lists a row: a table
  // lacking a column every decoder requires (another table listed as the
  // reads table, say) is refused alike by all of them. The routes that only
  // count rows check the same names in the table's framing (read_count).
  MF_TRY(in_file(check_required_columns(*reader->schema()), file.display_name()));
  auto count = read_count(file);
  size_t capacity = count ? static_cast<size_t>(std::min<uint64_t>(*count, entry->length / 16)) : 0;
  return file.reads_table_cell.replace(
      cached, std::make_shared<const FileReadsTable>(std::move(reader), capacity, file.origin()));
}

Result<std::shared_ptr<arrow::RecordBatch>> FileReadsTable::batch(uint64_t index) const {
  if (index >= batch_count_) return fail(err::BatchIndexOutOfBounds{index, batch_count_});
  std::shared_ptr<arrow::RecordBatch> batch;
  {
    std::lock_guard lock(mutex_);
    MF_TRY_ASSIGN(batch, read_record_batch(*reader_, static_cast<int>(index)));
  }
  if (!batch) return fail(err::BatchIndexOutOfBounds{index, batch_count_});
  return batch;
}

Status FileReadsTable::append_records(std::vector<ReadData>& out, RecordRoute route,
                                      const RunLookup& runs) const {
  for (uint64_t b = 0; b < batch_count_; ++b) {
    MF_TRY_ASSIGN(auto batch, this->batch(b));
    int64_t n = batch->num_rows();
    auto view = ReadsBatchView::bind(batch, b, /*alias_mode=*/false, runs);
    if (!view && route == RecordRoute::Bound) return std::unexpected(std::move(view.error()));
    for (int64_t r = 0; r < n; ++r) {
      MF_TRY_ASSIGN(ReadData record,
                    view ? view->read_data(r) : decode_read_row(*batch, b, r, /*alias_mode=*/false, runs));
      record.origin = origin_;
      out.push_back(std::move(record));
    }
  }
  return ok();
}

Result<std::shared_ptr<arrow::RecordBatch>> reads_batch(const FileReader& file, uint64_t index) {
  return file.unless_changed([&]() -> Result<std::shared_ptr<arrow::RecordBatch>> {
    MF_TRY_ASSIGN(auto table, FileReadsTable::of(file));
    return table->batch(index);
  }());
}

Result<uint64_t> read_batch_count(const FileReader& file) {
  return file.unless_changed([&]() -> Result<uint64_t> {
    MF_TRY_ASSIGN(auto table, FileReadsTable::of(file));
    return table->batch_count();
  }());
}

Result<std::vector<ReadData>> all_reads(const FileReader& file, RecordRoute route) {
  return file.unless_changed([&]() -> Result<std::vector<ReadData>> {
    MF_TRY_ASSIGN(auto table, FileReadsTable::of(file));
    std::vector<ReadData> out;
    out.reserve(table->row_capacity());
    MF_TRY(table->append_records(out, route, file.run_lookup()));
    return out;
  }());
}

namespace {

// The reads table's bytes within the file's map.
Result<std::span<const uint8_t>> reads_table_bytes(const FileReader& file) {
  MF_TRY_ASSIGN(const EmbeddedFile* entry, file.reads_table_entry());
  uint64_t end;
  if (__builtin_add_overflow(entry->offset, entry->length, &end) || end > file.size()) {
    return fail(err::InvalidFooter{fmt::format("Reads table extends beyond file: {}..{} > {}", entry->offset,
                                               entry->offset + entry->length, file.size())});
  }
  return std::span<const uint8_t>(file.data() + entry->offset, entry->length);
}

// The reads table's IPC footer, checked as Arrow's reader checks it on
// opening the table and before reading a batch (check_ipc_footer): the
// routes that only count rows refuse every footer that the routes reading
// the table refuse, with Arrow's text, told as one of the file. Before the
// framing is read, whose own checks would refuse some such footers first.
Result<std::span<const uint8_t>> checked_footer(const FileReader& file, std::span<const uint8_t> table) {
  MF_TRY_ASSIGN(auto footer, ipc_file_footer(table));
  MF_TRY(in_file(check_ipc_footer(footer, table.size()), file.display_name()));
  return footer;
}

// The required columns and the one read_id column, looked for by name in
// the schema the table's IPC footer `footer` holds, the one Arrow's reader
// takes: the routes that only count rows refuse what FileReadsTable::of and
// the read-id walk refuse, without opening the table.
Status check_listed_columns(const FileReader& file, std::span<const uint8_t> footer) {
  MF_TRY_ASSIGN(std::vector<std::string_view> names, ipc_footer_column_names(footer));
  MF_TRY(in_file(check_required_columns(names), file.display_name()));
  MF_TRY(in_file(read_id_position(names), file.display_name()));
  return ok();
}

Result<std::vector<uint64_t>> rows_per_batch(const FileReader& file) {
  MF_TRY_ASSIGN(std::span<const uint8_t> table, reads_table_bytes(file));
  MF_TRY_ASSIGN(auto footer, checked_footer(file, table));
  const BatchLengthCheck check = batch_length_check(table, "reads table", kReadsTableMinRowBytes);
  MF_TRY_ASSIGN(SignalLocator located, parse_ipc_footer(footer, table, std::nullopt, std::nullopt, check));
  MF_TRY(check_listed_columns(file, footer));
  MF_TRY(in_file(check_ipc_messages(footer, table, /*every_batch=*/true), file.display_name()));
  std::vector<uint64_t> rows;
  rows.reserve(located.blocks.size());
  for (const IpcBlock& block : located.blocks) rows.push_back(block.row_count);
  return rows;
}

// The reads table's row count: the sidecar's claimed count when the batch
// headers bear it out, else their sum.
Result<uint64_t> count_reads(const FileReader& file, std::optional<uint64_t> claim) {
  MF_TRY_ASSIGN(std::span<const uint8_t> table, reads_table_bytes(file));
  MF_TRY_ASSIGN(auto footer, checked_footer(file, table));
  const BatchLengthCheck check = batch_length_check(table, "reads table", kReadsTableMinRowBytes);
  std::optional<uint64_t> total;
  bool every_batch = true;
  if (claim) {
    auto located = parse_ipc_footer(footer, table, std::nullopt, claim, check);
    if (located) {
      total = located->total_rows;
      every_batch = false;  // only the first and last were read
    } else if (!is_claim_refuted(located.error())) {
      return std::unexpected(std::move(located.error()));
    }
  }
  if (!total) {
    MF_TRY_ASSIGN(SignalLocator located, parse_ipc_footer(footer, table, std::nullopt, std::nullopt, check));
    total = located.total_rows;
  }
  // After the framing, whose faults keep their own texts.
  MF_TRY(check_listed_columns(file, footer));
  // Then the messages the count read, and the dictionaries, as Arrow's
  // reader checks them before it reads a batch.
  MF_TRY(in_file(check_ipc_messages(footer, table, every_batch), file.display_name()));
  return *total;
}

// The first slot marked null in `ids` (of reads batch `batch`), refused;
// looked for only in a column whose null count says it has one.
Status refuse_null_ids(const arrow::FixedSizeBinaryArray& ids, uint64_t batch) {
  if (ids.null_count() == 0) return ok();
  for (int64_t r = 0; r < ids.length(); ++r) {
    if (ids.IsNull(r)) return std::unexpected(null_slot_error("read_id", batch, r));
  }
  return ok();
}

Status walk_read_id_batches(const FileReader& file, const ReadIdBatchFn& on_batch) {
  MF_TRY_ASSIGN(const EmbeddedFile* entry, file.reads_table_entry());
  // The column is found by name in the whole table's schema, as the decoders
  // find it (and refused when several carry the name), and read alone.
  MF_TRY_ASSIGN(auto table, FileReadsTable::of(file));
  MF_TRY_ASSIGN(const int position, read_id_position(table->schema()));
  MF_TRY_ASSIGN(auto reader, file.open_embedded_table(*entry, std::vector<int>{position}));
  int batches = reader->num_record_batches();
  for (int b = 0; b < batches; ++b) {
    MF_TRY_ASSIGN(auto batch, read_record_batch(*reader, b));
    // By name again: a forked child reads every column (open_ipc_table).
    MF_TRY_ASSIGN(const int at, read_id_position(*batch->schema()));
    const auto& column = batch->column(at);
    if (column->type_id() != arrow::Type::FIXED_SIZE_BINARY) {
      return fail(err::InvalidField{"read_id", "Expected FixedSizeBinaryArray"});
    }
    const auto& ids = static_cast<const arrow::FixedSizeBinaryArray&>(*column);
    // Refused as the decoders refuse it: a batch left out would make its
    // reads vanish from every list and index while the file counts them.
    if (ids.byte_width() != 16) return std::unexpected(read_id_width_error(ids.byte_width()));
    MF_TRY(refuse_null_ids(ids, static_cast<uint64_t>(b)));
    MF_TRY(on_batch(static_cast<uint64_t>(b), ids));
  }
  return ok();
}

}  // namespace

Result<uint64_t> read_count(const FileReader& file) {
  // Kept with the sidecar it was counted beside (its claim may have given it).
  const std::shared_ptr<const SidecarView> view = file.sidecar_view();
  if (const uint64_t* cached = view->read_count_cell.get()) return file.unless_changed(Result<uint64_t>(*cached));
  const std::optional<SidecarHints>& hints = sidecar_hints(file, *view);
  MF_TRY_ASSIGN(uint64_t total, file.unless_changed(count_reads(file, hints ? hints->read_count : std::nullopt)));
  return view->read_count_cell.set_if_empty(total);
}

Result<std::vector<uint64_t>> read_batch_rows(const FileReader& file) {
  return file.unless_changed(rows_per_batch(file));
}

Status for_each_read_id_batch(const FileReader& file, const ReadIdBatchFn& on_batch) {
  return file.unless_changed(walk_read_id_batches(file, on_batch));
}

Result<std::vector<ReadId>> read_ids(const FileReader& file) {
  std::vector<ReadId> out;
  if (auto table = FileReadsTable::of(file)) out.reserve((*table)->row_capacity());
  MF_TRY(for_each_read_id_batch(file, [&](uint64_t, const arrow::FixedSizeBinaryArray& ids) -> Status {
    for (int64_t r = 0; r < ids.length(); ++r) out.push_back(ReadId::from_bytes(ids.GetValue(r)));
    return ok();
  }));
  return out;
}

}  // namespace marrowfin
