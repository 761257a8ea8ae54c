// Record batches of a file's reads table, one at a time by index.
#pragma once

#include <cstdint>
#include <memory>

#include <arrow/record_batch.h>

#include "core/pod5/reader/file_reader.hpp"
#include "core/util/result.hpp"

namespace marrowfin {

// Batch `index` of the reads table, checked structurally. Opens the table's
// reader anew on every call and decodes only that batch.
Result<std::shared_ptr<arrow::RecordBatch>> reads_batch(const FileReader& file, uint64_t index);

// The number of record batches the reads table's IPC footer lists.
Result<uint64_t> read_batch_count(const FileReader& file);

}  // namespace marrowfin
