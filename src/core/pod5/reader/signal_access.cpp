#include "core/pod5/reader/signal_access.hpp"

#include <arrow/array.h>
#include <fmt/format.h>

#include <algorithm>

#include "core/pod5/compression/vbz.hpp"
#include "core/pod5/ipc/native_reader.hpp"
#include "core/pod5/reader/signal_fetch.hpp"
#include "core/pod5/reader/signal_locator.hpp"
#include "core/pod5/reads_table.hpp"
#include "core/util/parallel.hpp"

namespace marrowfin {
namespace {

// The footer entry of the signal table: MissingField "signal table" when the
// file has none, a fault of the file rather than of the read asked for.
Result<const EmbeddedFile*> signal_table_entry(const FileReader& file) {
  const EmbeddedFile* entry = file.footer().find(ContentType::SignalTable);
  if (!entry) return fail(err::MissingField{"signal table"});
  return entry;
}

// The signal table read whole through the Arrow IPC file reader, for files
// whose IPC framing the fast reader cannot follow.
struct ArrowSignalTable {
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  uint64_t rows = 0;

  static Result<ArrowSignalTable> read(const FileReader& file, const EmbeddedFile& entry) {
    MF_TRY_ASSIGN(auto reader, file.open_embedded_table(entry));
    ArrowSignalTable table;
    int n = reader->num_record_batches();
    for (int b = 0; b < n; ++b) {
      MF_TRY_ASSIGN(auto batch, read_record_batch(*reader, b));
      // Offsets of the binary and list columns are read directly below.
      arrow::Status full = batch->ValidateFull();
      if (!full.ok()) return std::unexpected(arrow_error(full));
      table.rows += static_cast<uint64_t>(batch->num_rows());
      table.batches.push_back(std::move(batch));
    }
    return table;
  }

  // The batch holding global row `row` and the row within it; a row beyond
  // the table is refused as the locator refuses it.
  Result<std::pair<const arrow::RecordBatch*, int64_t>> locate(uint64_t row) const {
    uint64_t start = 0;
    for (const auto& batch : batches) {
      uint64_t n = static_cast<uint64_t>(batch->num_rows());
      if (row < start + n) return std::make_pair(batch.get(), static_cast<int64_t>(row - start));
      start += n;
    }
    return std::unexpected(signal_row_beyond_table(row, rows));
  }
};

const arrow::Array* column_named(const arrow::RecordBatch& batch, std::string_view name) {
  int i = find_column(*batch.schema(), name);
  return i < 0 ? nullptr : batch.column(i).get();
}

Result<std::vector<int16_t>> int16_list_values(const arrow::LargeListArray& list, int64_t row) {
  const auto& values = list.values();
  if (values->type_id() != arrow::Type::INT16)
    return fail(err::InvalidField{"signal", "Expected Int16 list values"});
  const auto& ints = static_cast<const arrow::Int16Array&>(*values);
  int64_t begin = list.value_offset(row), end = list.value_offset(row + 1);
  return std::vector<int16_t>(ints.raw_values() + begin, ints.raw_values() + end);
}

// The read id of row `i` of a batch.
Result<ReadId> row_read_id(const arrow::RecordBatch& batch, int64_t i) {
  const arrow::Array* ids = column_named(batch, "read_id");
  if (!ids) return fail(err::MissingField{"read_id column"});
  if (ids->type_id() != arrow::Type::FIXED_SIZE_BINARY ||
      static_cast<const arrow::FixedSizeBinaryArray&>(*ids).byte_width() != 16) {
    return fail(err::InvalidField{"read_id", "Expected FixedSizeBinaryArray"});
  }
  return ReadId::from_bytes(static_cast<const arrow::FixedSizeBinaryArray&>(*ids).GetValue(i));
}

// One chunk's samples, row `i` of a batch read through the Arrow IPC reader.
Result<std::vector<int16_t>> arrow_chunk_samples(const arrow::RecordBatch& batch, int64_t i, const ReadId& id) {
  const arrow::Array* signal = column_named(batch, "signal");
  if (!signal) return fail(err::MissingField{"signal column"});
  const arrow::Array* samples = column_named(batch, "samples");
  if (!samples) return fail(err::MissingField{"samples column"});
  if (samples->type_id() != arrow::Type::UINT32)
    return fail(err::InvalidField{"samples", "Expected UInt32Array"});
  uint32_t count = static_cast<const arrow::UInt32Array&>(*samples).Value(i);
  if (signal->type_id() == arrow::Type::LARGE_LIST) {
    return int16_list_values(static_cast<const arrow::LargeListArray&>(*signal), i);
  }
  if (signal->type_id() == arrow::Type::LARGE_BINARY) {
    // Decoded as on the fast path, with the same checks of count against data.
    auto bytes = static_cast<const arrow::LargeBinaryArray&>(*signal).GetView(i);
    const SignalRow stored{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), id, count, false};
    return extract_signal(std::span<const SignalRow>(&stored, 1), kNoSampleLimit);
  }
  return fail(err::InvalidField{"signal", "Expected LargeBinaryArray or LargeListArray<Int16>"});
}

// Fallback read of one read's chunks through the Arrow IPC reader. Every
// failure to read the read's rows names the read; a row of another read is
// refused as on the fast path.
Result<std::vector<int16_t>> get_signal_through_arrow(const FileReader& file, const SignalRequest& read,
                                                      uint64_t max_samples) {
  const ReadId& read_id = read.read_id;
  MF_TRY_ASSIGN(const EmbeddedFile* entry, signal_table_entry(file));
  MF_TRY_ASSIGN(ArrowSignalTable table, in_read(ArrowSignalTable::read(file, *entry), read_id));
  std::vector<int16_t> out;
  for (uint64_t row : read.signal_rows) {
    MF_TRY_ASSIGN(auto located, in_read(table.locate(row), read_id));
    auto [batch, i] = located;
    MF_TRY_ASSIGN(ReadId found, in_read(row_read_id(*batch, i), read_id));
    if (found != read_id) return fail(err::SignalReadIdMismatch{file.display_name(), read_id, found, row});
    MF_TRY_ASSIGN(std::vector<int16_t> chunk, in_read(arrow_chunk_samples(*batch, i, found), read_id));
    out.insert(out.end(), chunk.begin(), chunk.end());
  }
  if (out.size() > max_samples) out.resize(max_samples);
  return out;
}

// The stored size in VBZ form of every row of an Arrow batch, with its read
// id, appended to `sizes` and `ids`.
Status size_arrow_rows(const arrow::RecordBatch& batch, std::vector<uint64_t>& sizes, std::vector<ReadId>& ids) {
  const arrow::Array* id_column = column_named(batch, "read_id");
  if (!id_column) return fail(err::MissingField{"read_id column"});
  const arrow::Array* signal = column_named(batch, "signal");
  if (!signal) return fail(err::MissingField{"signal column"});
  const arrow::Array* samples = column_named(batch, "samples");
  if (!samples) return fail(err::MissingField{"samples column"});
  if (id_column->type_id() != arrow::Type::FIXED_SIZE_BINARY) {
    return fail(err::InvalidField{"read_id", "Expected FixedSizeBinaryArray"});
  }
  if (signal->type_id() != arrow::Type::LARGE_BINARY && signal->type_id() != arrow::Type::LARGE_LIST) {
    return fail(err::InvalidField{"signal", "Expected LargeBinaryArray or LargeListArray<Int16>"});
  }
  if (samples->type_id() != arrow::Type::UINT32) return fail(err::InvalidField{"samples", "Expected UInt32Array"});
  const auto& id_col = static_cast<const arrow::FixedSizeBinaryArray&>(*id_column);
  for (int64_t i = 0; i < batch.num_rows(); ++i) {
    if (id_col.byte_width() != 16) return std::unexpected(read_id_width_error(id_col.byte_width()));
    ids.push_back(ReadId::from_bytes(id_col.GetValue(i)));
    if (signal->type_id() == arrow::Type::LARGE_BINARY) {
      sizes.push_back(static_cast<const arrow::LargeBinaryArray&>(*signal).GetView(i).size());
    } else {
      MF_TRY_ASSIGN(auto values, int16_list_values(static_cast<const arrow::LargeListArray&>(*signal), i));
      MF_TRY_ASSIGN(auto compressed, vbz_compress(values));
      sizes.push_back(compressed.size());
    }
  }
  return ok();
}

// Fallback byte count through the Arrow IPC reader: every row of the table
// sized, then the read's rows selected, each refused as on the fast path.
Result<uint64_t> stored_bytes_through_arrow(const FileReader& file, const SignalRequest& read) {
  const ReadId& read_id = read.read_id;
  MF_TRY_ASSIGN(const EmbeddedFile* entry, signal_table_entry(file));
  MF_TRY_ASSIGN(ArrowSignalTable table, in_read(ArrowSignalTable::read(file, *entry), read_id));
  std::vector<uint64_t> sizes;
  std::vector<ReadId> ids;
  for (const auto& batch : table.batches) MF_TRY(in_read(size_arrow_rows(*batch, sizes, ids), read_id));
  uint64_t total = 0;
  for (uint64_t row : read.signal_rows) {
    if (row >= sizes.size()) return fail(in_read(signal_row_beyond_table(row, sizes.size()), read_id));
    if (ids[row] != read_id) return fail(err::SignalReadIdMismatch{file.display_name(), read_id, ids[row], row});
    total += sizes[row];
  }
  return total;
}

}  // namespace

Status check_rows_distinct(const ReadId& read_id, std::span<const uint64_t> signal_rows) {
  auto repeated = [&](uint64_t row) {
    return fail(err::InvalidField{
        "signal_rows", fmt::format("read {} lists signal row {} more than once", read_id.to_string(), row)});
  };
  // Reads have a handful of rows; only long lists are worth sorting.
  constexpr size_t kPairwiseLimit = 32;
  if (signal_rows.size() <= kPairwiseLimit) {
    for (size_t i = 1; i < signal_rows.size(); ++i)
      for (size_t j = 0; j < i; ++j)
        if (signal_rows[i] == signal_rows[j]) return repeated(signal_rows[i]);
    return ok();
  }
  std::vector<uint64_t> sorted(signal_rows.begin(), signal_rows.end());
  std::sort(sorted.begin(), sorted.end());
  auto at = std::adjacent_find(sorted.begin(), sorted.end());
  if (at != sorted.end()) return repeated(*at);
  return ok();
}

Status check_read_origin(const FileReader& file, const ReadOrigin* origin) {
  // A record read through this reader holds its very origin; a record of
  // the same file read through another reader (or of a copy) holds an equal
  // identifier.
  if (!origin || origin == file.origin().get() || origin->file_identifier == file.footer().file_identifier) {
    return ok();
  }
  return fail(err::ReadFromOtherFile{origin->path, origin->file_identifier});
}

Status check_rows_carry_read(std::span<const SignalRow> rows, std::span<const uint64_t> row_numbers,
                             const ReadId& expected, const std::string& file_name) {
  for (size_t j = 0; j < rows.size(); ++j) {
    if (rows[j].read_id != expected) {
      return fail(err::SignalReadIdMismatch{file_name, expected, rows[j].read_id, row_numbers[j]});
    }
  }
  return ok();
}

namespace {

Result<std::vector<int16_t>> read_signal(const FileReader& file, const SignalRequest& read,
                                         uint64_t max_samples) {
  const ReadId& read_id = read.read_id;
  const std::span<const uint64_t> signal_rows = read.signal_rows;
  MF_TRY(check_read_origin(file, read.origin));
  MF_TRY(check_rows_distinct(read_id, signal_rows));
  const std::shared_ptr<const SignalLocator> locator = build_signal_locator(file);
  if (!locator) return get_signal_through_arrow(file, read, max_samples);
  MF_TRY_ASSIGN(ByteSpan table, file.signal_table_span());
  MF_TRY_ASSIGN(std::vector<SignalRow> rows, in_read(fetch_signal_rows(*locator, signal_rows, table), read_id));
  MF_TRY(check_rows_carry_read(rows, signal_rows, read_id, file.display_name()));
  return in_read(extract_signal(rows, max_samples), read_id);
}

// The request that lists the row at `position` of the plan's rows.
size_t request_of_position(const SignalPlan& plan, uint64_t position) {
  auto after = std::upper_bound(plan.starts.begin(), plan.starts.end(), position);
  return static_cast<size_t>(after - plan.starts.begin()) - 1;
}

Result<SignalPlan> plan_reads(const FileReader& file, std::span<const SignalRequest> requests,
                              uint64_t max_samples) {
  // A file without a signal table is its own fault; a table that cannot be
  // parsed is met first by the first read with rows, which it then names.
  MF_TRY(file.signal_table_span());
  auto located = signal_locator(file);
  if (!located) {
    auto with_rows = std::find_if(requests.begin(), requests.end(),
                                  [](const SignalRequest& r) { return !r.signal_rows.empty(); });
    if (with_rows == requests.end()) return std::unexpected(std::move(located.error()));
    return std::unexpected(in_read(std::move(located.error()), with_rows->read_id));
  }
  size_t total = 0;
  for (const auto& r : requests) {
    MF_TRY(check_read_origin(file, r.origin));
    MF_TRY(check_rows_distinct(r.read_id, r.signal_rows));
    total += r.signal_rows.size();
  }
  SignalPlan plan;
  plan.max_samples = max_samples;
  plan.starts.resize(requests.size() + 1, 0);
  std::vector<uint64_t> all_rows;
  all_rows.reserve(total);
  for (size_t i = 0; i < requests.size(); ++i) {
    all_rows.insert(all_rows.end(), requests[i].signal_rows.begin(), requests[i].signal_rows.end());
    plan.starts[i + 1] = all_rows.size();
  }
  auto fetched = fetch_signal_rows_at(*located->locator, all_rows, located->table);
  if (!fetched) {
    // Named by the read whose rows the fetch failed on.
    const SignalRequest& failed = requests[request_of_position(plan, fetched.error().position)];
    return std::unexpected(in_read(std::move(fetched.error().error), failed.read_id));
  }
  plan.rows = std::move(*fetched);
  if (plan.rows.size() != all_rows.size()) {
    return fail(err::InvalidFooter{
        fmt::format("signal table returned {} chunks for {} requested rows", plan.rows.size(), all_rows.size())});
  }
  plan.lengths.resize(requests.size());
  MF_TRY(parallel_for_each_in_order<Pod5Error>(requests.size(), [&](size_t i) -> Status {
    MF_TRY(check_rows_carry_read(plan.rows_of(i), requests[i].signal_rows, requests[i].read_id,
                                 located->display_name));
    plan.lengths[i] = signal_length_bound(plan.rows_of(i), max_samples);
    return ok();
  }));
  return plan;
}

Result<std::vector<DecodedSignal>> read_signals(const FileReader& file,
                                                std::span<const SignalRequest> requests,
                                                uint64_t max_samples) {
  MF_TRY_ASSIGN(SignalPlan plan, plan_reads(file, requests, max_samples));
  MF_TRY_ASSIGN(std::vector<std::vector<int16_t>> samples, decode_planned_samples(file, plan));
  std::vector<DecodedSignal> out(requests.size());
  for (size_t i = 0; i < requests.size(); ++i) out[i] = {requests[i].read_id, std::move(samples[i])};
  return out;
}

Result<uint64_t> stored_bytes(const FileReader& file, const SignalRequest& read) {
  const ReadId& read_id = read.read_id;
  const std::span<const uint64_t> signal_rows = read.signal_rows;
  MF_TRY(check_read_origin(file, read.origin));
  MF_TRY(check_rows_distinct(read_id, signal_rows));
  const std::shared_ptr<const SignalLocator> locator = build_signal_locator(file);
  if (!locator) return stored_bytes_through_arrow(file, read);
  MF_TRY_ASSIGN(ByteSpan table, file.signal_table_span());
  MF_TRY_ASSIGN(std::vector<SignalRow> rows, in_read(fetch_signal_rows(*locator, signal_rows, table), read_id));
  MF_TRY(check_rows_carry_read(rows, signal_rows, read_id, file.display_name()));
  uint64_t total = 0;
  for (const SignalRow& row : rows) {
    MF_TRY_ASSIGN(uint64_t size, in_read(vbz_chunk_size(row), read_id));
    total += size;
  }
  return total;
}

Result<uint64_t> count_signal_rows(const FileReader& file) {
  const EmbeddedFile* entry = file.footer().find(ContentType::SignalTable);
  if (!entry) return uint64_t{0};
  MF_TRY_ASSIGN(auto reader, file.open_embedded_table(*entry));
  uint64_t total = 0;
  for (int b = 0; b < reader->num_record_batches(); ++b) {
    MF_TRY_ASSIGN(auto batch, read_record_batch(*reader, b));
    total += static_cast<uint64_t>(batch->num_rows());
  }
  return total;
}

}  // namespace

// Each reads the map; a file cut short meanwhile turns any outcome into the
// error that says so.
Result<std::vector<int16_t>> get_signal(const FileReader& file, const SignalRequest& read,
                                        uint64_t max_samples) {
  return file.unless_changed(read_signal(file, read, max_samples));
}

Result<std::vector<DecodedSignal>> get_signals(const FileReader& file,
                                               std::span<const SignalRequest> requests,
                                               uint64_t max_samples) {
  return file.unless_changed(read_signals(file, requests, max_samples));
}

Result<SignalPlan> plan_signals(const FileReader& file, std::span<const SignalRequest> requests,
                                uint64_t max_samples) {
  return file.unless_changed(plan_reads(file, requests, max_samples));
}

Result<std::vector<std::vector<int16_t>>> decode_planned_samples(const FileReader& file, const SignalPlan& plan) {
  // Each read decodes into its own result slot.
  std::vector<std::vector<int16_t>> out(plan.size());
  MF_TRY(parallel_for_each_in_order<Pod5Error>(plan.size(), [&](size_t i) -> Status {
    auto samples = extract_signal(plan.rows_of(i), plan.max_samples);
    if (!samples) return std::unexpected(in_read_of_rows(std::move(samples.error()), plan.rows_of(i)));
    out[i] = std::move(*samples);
    return ok();
  }));
  return file.unless_changed(Result<std::vector<std::vector<int16_t>>>(std::move(out)));
}

Status decode_planned(const FileReader& file, const SignalPlan& plan, size_t first,
                      std::span<const std::span<int16_t>> outs) {
  if (first > plan.size() || outs.size() > plan.size() - first) {
    return fail(err::InvalidState{"decoding requests beyond the planned ones"});
  }
  return decode_planned_into(file, plan, first, outs.size(), [&](size_t i) { return outs[i - first]; });
}

Result<uint64_t> byte_count(const FileReader& file, const SignalRequest& read) {
  return file.unless_changed(stored_bytes(file, read));
}

Result<uint64_t> signal_row_count(const FileReader& file) {
  return file.unless_changed(count_signal_rows(file));
}


}  // namespace marrowfin
