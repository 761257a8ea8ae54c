#include "core/pod5/ipc/arrow_reader.hpp"

#include <cerrno>
#include <string_view>

#include <arrow/io/memory.h>
#include <arrow/util/io_util.h>

#include "core/pod5/arrow_pool.hpp"

namespace marrowfin {
namespace {

// How Arrow's thread pools report a thread they could not start (an unknown
// error), followed by the system's description of the reason.
constexpr std::string_view kThreadNotStarted = "Failed to launch worker thread: ";

// The errno the system describes as `text` (Arrow keeps only the text);
// EAGAIN, what a refused thread start gives, when none is.
int errno_described_as(std::string_view text) {
  for (int code = 1; code < 256; ++code)
    if (IoError::from_errno(code).description() == text) return code;
  return EAGAIN;
}

}  // namespace

Pod5Error arrow_error(const arrow::Status& status) {
  // Only Arrow's own report: a text of a file's (a field name in a message,
  // say) cannot pass for it.
  const std::string_view message = status.message();
  if (status.IsUnknownError() && message.starts_with(kThreadNotStarted)) {
    std::string_view reason = message.substr(kThreadNotStarted.size());
    return err::ThreadNotStarted{errno_described_as(reason.substr(0, reason.find('\n')))};
  }
  if (const int code = arrow::internal::ErrnoFromStatus(status); code > 0) return err::Io{IoError::from_errno(code)};
  return err::Arrow{ArrowError{static_cast<int>(status.code()), status.ToString()}};
}

namespace {

// `source` is an in-memory file or one of the library's own: every read it
// makes, asynchronous ones included, is done on the calling thread.
Result<std::shared_ptr<arrow::ipc::RecordBatchFileReader>> open_ipc_source(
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

}  // namespace

Result<std::shared_ptr<arrow::ipc::RecordBatchFileReader>> open_ipc_table(
    std::shared_ptr<arrow::Buffer> bytes, const std::optional<std::vector<int>>& columns) {
  // An in-memory file answers ReadAsync at once, on the caller's thread.
  return open_ipc_source(std::make_shared<arrow::io::BufferReader>(std::move(bytes)), columns);
}

Result<std::shared_ptr<arrow::ipc::RecordBatchFileReader>> open_ipc_table(
    std::shared_ptr<CallerThreadFile> file, const std::optional<std::vector<int>>& columns) {
  return open_ipc_source(std::move(file), columns);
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
