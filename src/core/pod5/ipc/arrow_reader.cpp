#include "core/pod5/ipc/arrow_reader.hpp"

#include <arrow/io/memory.h>

#include "core/pod5/arrow_pool.hpp"

namespace marrowfin {

Pod5Error arrow_error(const arrow::Status& status) {
  return err::Arrow{ArrowError{static_cast<int>(status.code()), status.ToString()}};
}

Result<std::shared_ptr<arrow::ipc::RecordBatchFileReader>> open_ipc_table(
    std::shared_ptr<arrow::Buffer> bytes, const std::optional<std::vector<int>>& columns) {
  return open_ipc_table(std::make_shared<arrow::io::BufferReader>(std::move(bytes)), columns);
}

Result<std::shared_ptr<arrow::ipc::RecordBatchFileReader>> open_ipc_table(
    std::shared_ptr<arrow::io::RandomAccessFile> source, const std::optional<std::vector<int>>& columns) {
  auto options = arrow::ipc::IpcReadOptions::Defaults();
  options.use_threads = false;
  options.memory_pool = arrow_pool();
  // Buffers at offsets a crafted file misaligns are copied; aligned ones are
  // used in place.
  options.ensure_alignment = arrow::ipc::Alignment::kDataTypeSpecificAlignment;
  // Arrow reads a projected batch into a body it allocates from its default
  // pool, whatever pool it is given. A forked child must not use that pool
  // (arrow_pool.hpp), so there every column is read.
  if (columns && !in_forked_child()) options.included_fields = *columns;
  auto reader = arrow::ipc::RecordBatchFileReader::Open(source, options);
  if (!reader.ok()) return std::unexpected(arrow_error(reader.status()));
  return std::move(*reader);
}

Result<std::shared_ptr<arrow::RecordBatch>> read_record_batch(arrow::ipc::RecordBatchFileReader& reader,
                                                              int index) {
  if (index < 0 || index >= reader.num_record_batches()) return std::shared_ptr<arrow::RecordBatch>();
  auto batch = reader.ReadRecordBatch(index);
  if (!batch.ok()) return std::unexpected(arrow_error(batch.status()));
  // Structural check only: a full check would also reject dictionary keys
  // outside the dictionary, which decode to defaults instead.
  if (auto st = (*batch)->Validate(); !st.ok()) return std::unexpected(arrow_error(st));
  return std::move(*batch);
}

}  // namespace marrowfin
