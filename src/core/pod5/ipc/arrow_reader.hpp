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

#include "core/pod5/ipc/caller_thread_file.hpp"
#include "core/util/result.hpp"

namespace marrowfin {

// An Arrow IPC file reader over `bytes`, zero-copy: the arrays it decodes
// slice `bytes` (and so keep it alive). `columns` restricts the read to those
// schema positions, except in a forked child, which reads every column:
// callers find columns by name or in the reader's own schema. Decoding runs
// on the caller's thread.
Result<std::shared_ptr<arrow::ipc::RecordBatchFileReader>> open_ipc_table(
    std::shared_ptr<arrow::Buffer> bytes, const std::optional<std::vector<int>>& columns = std::nullopt);

// The same over a file read on demand (a table of a mapped POD5 file, a
// sidecar read by pread). Only the library's own files are taken, whose reads
// all run on the caller's thread: Arrow reads a footer through ReadAsync,
// which an Arrow file hands to Arrow's I/O thread pool.
Result<std::shared_ptr<arrow::ipc::RecordBatchFileReader>> open_ipc_table(
    std::shared_ptr<CallerThreadFile> file, const std::optional<std::vector<int>>& columns = std::nullopt);

// Record batch `index` of a table reader (nullptr past the last one), checked
// structurally (buffer sizes, child lengths) so that raw buffers can be read
// within the checked bounds. Offsets and dictionary keys are not checked.
Result<std::shared_ptr<arrow::RecordBatch>> read_record_batch(arrow::ipc::RecordBatchFileReader& reader,
                                                              int index);

// An Arrow status as the library's error: ThreadNotStarted for a thread one
// of Arrow's pools could not start, Io for a status that carries the errno of
// a refused system call (a read of the file), otherwise Pod5Error::Arrow with
// Arrow's own text.
Pod5Error arrow_error(const arrow::Status& status);

}  // namespace marrowfin
