// The reads table of one file: one Arrow reader over it, opened once and
// cached in the FileReader, and the decoding of its batches into records.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <arrow/array.h>
#include <arrow/ipc/reader.h>
#include <arrow/record_batch.h>

#include "core/pod5/reader/file_reader.hpp"
#include "core/pod5/reads_table.hpp"
#include "core/util/forked.hpp"
#include "core/util/read_id.hpp"
#include "core/util/result.hpp"

namespace marrowfin {

// How whole-table reads turn a batch into records.
enum class RecordRoute {
  Bound,          // every batch must bind as a ReadsBatchView
  BoundOrByName,  // a batch that cannot be bound is decoded row by row by name
};

class FileReadsTable {
 public:
  // The file's reads table, opened on first use and kept in the file's cell
  // (a failed open is not kept: the next call tries again). A table lacking
  // a required column (check_required_columns) is refused here, its
  // MissingField told as one of the file, so that every route refuses it.
  static Result<std::shared_ptr<const FileReadsTable>> of(const FileReader& file);

  uint64_t batch_count() const { return batch_count_; }
  // The table's schema, every column (read from the IPC footer at open).
  const arrow::Schema& schema() const { return *reader_->schema(); }

  // Batch `index`, checked structurally; BatchIndexOutOfBounds past the last.
  Result<std::shared_ptr<arrow::RecordBatch>> batch(uint64_t index) const;

  // Room to reserve for every row: the read count from the IPC framing,
  // capped by what the table's bytes can hold (16 id bytes a row), so a
  // hostile header cannot make the reservation huge. 0 when unknown.
  size_t row_capacity() const { return row_capacity_; }

  // Appends every record in storage order, by `route`, each remembering
  // the file it was read from; `runs` is that file's run lookup.
  Status append_records(std::vector<ReadData>& out, RecordRoute route, const RunLookup& runs) const;

  FileReadsTable(std::shared_ptr<arrow::ipc::RecordBatchFileReader> reader, size_t row_capacity,
                 std::shared_ptr<const ReadOrigin> origin)
      : reader_(std::move(reader)),
        batch_count_(static_cast<uint64_t>(reader_->num_record_batches())),
        row_capacity_(row_capacity),
        origin_(std::move(origin)),
        fork_generation_(fork_generation()) {}

 private:
  // Arrow's file reader loads dictionaries on its first batch read and is not
  // safe for concurrent reads: one batch is read at a time.
  mutable std::mutex mutex_;
  std::shared_ptr<arrow::ipc::RecordBatchFileReader> reader_;
  uint64_t batch_count_;
  size_t row_capacity_;
  std::shared_ptr<const ReadOrigin> origin_;  // the file's
  uint64_t fork_generation_;  // of the process that opened it
};

// Batch `index` of the file's reads table (FileReadsTable::batch).
Result<std::shared_ptr<arrow::RecordBatch>> reads_batch(const FileReader& file, uint64_t index);

// The number of record batches the reads table's IPC footer lists.
Result<uint64_t> read_batch_count(const FileReader& file);

// Every record of the file in storage order, by `route`.
Result<std::vector<ReadData>> all_reads(const FileReader& file, RecordRoute route);

// Rows of the reads table, from its IPC framing alone (checked against a
// sidecar's claimed total when there is one). Cached in the file's cell. A
// table whose IPC footer Arrow's reader would refuse (check_ipc_footer) is
// refused with Arrow's text, told as one of the file, and so is one whose
// Blocks contradict the messages the count reads or whose dictionaries do
// not match the schema's (check_ipc_messages); one whose schema lacks
// a required column, or holds several columns named read_id, is refused as
// FileReadsTable::of and read_ids refuse it, the schema's names read from
// the framing.
Result<uint64_t> read_count(const FileReader& file);

// Rows of each reads-table batch, in batch order, from every batch header of
// the IPC framing (no batch is decoded); refused as read_count refuses.
Result<std::vector<uint64_t>> read_batch_rows(const FileReader& file);

// Every read id in storage order.
Result<std::vector<ReadId>> read_ids(const FileReader& file);

// Walks the read-id column (the reads table's column named `read_id`,
// wherever it stands, read alone) batch by batch: `on_batch(batch index,
// ids)` for each batch. A table without that column or with several of that
// name, a column that is not fixed-size binary, one whose ids are not 16
// bytes wide or one holding a slot marked null fails the walk, as every
// decoding route refuses them; so does `on_batch`'s first error.
using ReadIdBatchFn = std::function<Status(uint64_t, const arrow::FixedSizeBinaryArray&)>;
Status for_each_read_id_batch(const FileReader& file, const ReadIdBatchFn& on_batch);

}  // namespace marrowfin
