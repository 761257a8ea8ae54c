// Signal-table batches: the pending rows as one record batch, appended to the
// signal table that grows in the output file from offset 24.
#include <cstring>

#include <arrow/array.h>
#include <arrow/record_batch.h>

#include "core/pod5/arrow_pool.hpp"
#include "core/pod5/ipc/arrow_reader.hpp"
#include "core/pod5/writer/file_writer.hpp"

namespace marrowfin {
namespace {

std::shared_ptr<arrow::Schema> signal_table_schema(bool compressed) {
  std::shared_ptr<arrow::Field> signal =
      compressed ? marked_field("signal", arrow::large_binary(), kVbzExtension)
                 : plain_field("signal", arrow::large_list(arrow::field("item", arrow::int16(), false)));
  return arrow::schema({read_id_field(), signal, plain_field("samples", arrow::uint32())});
}

Result<std::shared_ptr<arrow::Buffer>> allocate(int64_t size) {
  auto b = arrow::AllocateBuffer(size, arrow_pool());
  if (!b.ok()) return std::unexpected(arrow_error(b.status()));
  return std::shared_ptr<arrow::Buffer>(std::move(*b));
}

// The rows as one record batch of `schema`, their bytes copied into
// `values` (made anew when absent or still held by an earlier batch, else
// reused). Offsets count bytes for VBZ values and samples for raw lists.
Result<std::shared_ptr<arrow::RecordBatch>> signal_batch(const std::shared_ptr<arrow::Schema>& schema,
                                                         bool compressed, std::span<const PendingSignalRow> rows,
                                                         std::shared_ptr<arrow::ResizableBuffer>& values) {
  const auto n = static_cast<int64_t>(rows.size());
  int64_t data_bytes = 0;
  for (const auto& r : rows) data_bytes += r.chunk->size();
  MF_TRY_ASSIGN(auto ids, allocate(16 * n));
  MF_TRY_ASSIGN(auto offsets, allocate(8 * (n + 1)));
  if (!values || values.use_count() > 1) {
    auto made = arrow::AllocateResizableBuffer(0, arrow_pool());
    if (!made.ok()) return std::unexpected(arrow_error(made.status()));
    values = std::move(*made);
  }
  if (auto s = values->Resize(data_bytes, false); !s.ok()) return std::unexpected(arrow_error(s));
  std::shared_ptr<arrow::Buffer> data = values;
  MF_TRY_ASSIGN(auto samples, allocate(4 * n));
  auto* id_out = ids->mutable_data();
  auto* offset_out = reinterpret_cast<int64_t*>(offsets->mutable_data());
  auto* data_out = data->mutable_data();
  auto* samples_out = reinterpret_cast<uint32_t*>(samples->mutable_data());
  const int64_t unit = compressed ? 1 : 2;
  int64_t at = 0;
  for (int64_t i = 0; i < n; ++i) {
    const auto& r = rows[static_cast<size_t>(i)];
    std::memcpy(id_out + 16 * i, r.read_id.bytes.data(), 16);
    offset_out[i] = at / unit;
    std::memcpy(data_out + at, r.chunk->data(), static_cast<size_t>(r.chunk->size()));
    at += r.chunk->size();
    samples_out[i] = r.samples;
  }
  offset_out[n] = at / unit;

  auto id_array = std::make_shared<arrow::FixedSizeBinaryArray>(arrow::fixed_size_binary(16), n, ids);
  std::shared_ptr<arrow::Array> signal;
  if (compressed) {
    signal = std::make_shared<arrow::LargeBinaryArray>(n, offsets, data);
  } else {
    auto int16_values = std::make_shared<arrow::Int16Array>(at / 2, data);
    signal = std::make_shared<arrow::LargeListArray>(schema->field(1)->type(), n, offsets, int16_values);
  }
  auto samples_array = std::make_shared<arrow::UInt32Array>(n, samples);
  return arrow::RecordBatch::Make(schema, n, {id_array, signal, samples_array});
}

}  // namespace

void prepare_signal_output() {
  static constexpr uint8_t kTwoBytes[2] = {};
  for (bool compressed : {true, false}) {
    auto schema = pod5_schema_metadata(signal_table_schema(compressed), TableIdentity{});
    const PendingSignalRow row{ReadId{}, std::make_shared<arrow::Buffer>(kTwoBytes, 2), 1};
    std::shared_ptr<arrow::ResizableBuffer> values;
    auto batch = signal_batch(schema, compressed, {&row, 1}, values);
    if (batch) (void)ipc_file_in_memory(schema, {}, {*batch});
  }
}

const std::shared_ptr<arrow::Schema>& FileWriter::signal_schema() {
  if (!signal_schema_)
    signal_schema_ = pod5_schema_metadata(signal_table_schema(options_.compress_signal), identity_);
  return signal_schema_;
}

Status FileWriter::write_signal_batch(std::vector<PendingSignalRow>&& rows) {
  // Runs on the output thread: touches only the signal table's own state.
  signal_schema();
  MF_TRY_ASSIGN(auto batch, signal_batch(signal_schema_, options_.compress_signal, rows, signal_values_));
  rows.clear();  // the chunks are copied: let them go before the write
  if (!signal_table_) {
    MF_TRY_ASSIGN(IpcFileWriter table, IpcFileWriter::open(out_.get(), signal_schema_));
    signal_table_.emplace(std::move(table));
  }
  return signal_table_->write_batch(*batch);
}

}  // namespace marrowfin
