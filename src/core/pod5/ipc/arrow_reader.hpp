// Embedded Arrow IPC files through Arrow's own IPC file reader: opening one
// over bytes in memory, and reading record batches that are checked
// structurally before use.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <arrow/buffer.h>
#include <arrow/io/interfaces.h>
#include <arrow/ipc/reader.h>
#include <arrow/record_batch.h>
#include <arrow/status.h>

#include "core/util/result.hpp"

namespace marrowfin {

// An Arrow IPC file reader over `bytes`, zero-copy: the arrays it decodes
// slice `bytes` (and so keep it alive). `columns` restricts the read to those
// schema positions, except in a forked child, which reads every column:
// callers find columns by name or in the reader's own schema. Decoding runs
// on the caller's thread.
Result<std::shared_ptr<arrow::ipc::RecordBatchFileReader>> open_ipc_table(
    std::shared_ptr<arrow::Buffer> bytes, const std::optional<std::vector<int>>& columns = std::nullopt);

// The same over a file read on demand (by pread for a file on disk).
Result<std::shared_ptr<arrow::ipc::RecordBatchFileReader>> open_ipc_table(
    std::shared_ptr<arrow::io::RandomAccessFile> file, const std::optional<std::vector<int>>& columns = std::nullopt);

// Record batch `index` of a table reader (nullptr past the last one), checked
// structurally (buffer sizes, child lengths) so that raw buffers can be read
// within the checked bounds. Offsets and dictionary keys are not checked.
Result<std::shared_ptr<arrow::RecordBatch>> read_record_batch(arrow::ipc::RecordBatchFileReader& reader,
                                                              int index);

// An Arrow status as a Pod5Error::Arrow with Arrow's own text.
Pod5Error arrow_error(const arrow::Status& status);

}  // namespace marrowfin
