// FileWriter: one POD5 file being written. Signal rows stream into the file
// in batches as they fill; run information and reads wait until close, which
// writes the run-information table, the reads table, the footer and the
// trailer and commits the file to its destination by rename. Abort, or
// dropping an unclosed writer, leaves nothing at the destination.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <arrow/buffer.h>

#include "core/util/read_id.hpp"
#include "core/pod5/reads_table.hpp"
#include "core/pod5/run_info.hpp"
#include "core/pod5/writer/background_job.hpp"
#include "core/pod5/writer/file_output.hpp"
#include "core/pod5/writer/ipc_file_writer.hpp"
#include "core/pod5/writer/pending_output.hpp"
#include "core/pod5/writer/reads_columns.hpp"
#include "core/pod5/writer/table_conventions.hpp"
#include "core/util/result.hpp"
#include "core/version.hpp"

namespace marrowfin {

struct WriterOptions {
  std::string software = "marrowfin " MARROWFIN_VERSION;
  uint32_t max_signal_chunk_size = 102400;  // samples per signal row
  uint32_t signal_batch_size = 100;         // pending rows that trigger a signal batch
  uint32_t read_batch_size = 1000;          // reads per reads-table batch
  bool compress_signal = true;              // VBZ; else raw int16 samples
};

// One signal-table row waiting for its batch. The chunk is shared and
// immutable: queueing a row does not copy its bytes.
struct PendingSignalRow {
  ReadId read_id;
  std::shared_ptr<const arrow::Buffer> chunk;  // one VBZ frame, or little-endian int16 samples
  uint32_t samples = 0;
};

// One read to add: its metadata (its own signal_rows are not used) and its
// samples.
struct ReadToAdd {
  const ReadData* read = nullptr;
  std::span<const int16_t> samples;
};

// Writes one small signal batch of each kind into memory, so that whatever
// the library and Arrow make on first use while a batch is written exists
// before the first output thread starts (see BackgroundJobs).
void prepare_signal_output();

class FileWriter {
 public:
  // Creates the temporary file beside `destination` and writes the POD5
  // signature and the section marker. Errors: InvalidArgument for options
  // no writer can work with (a max_signal_chunk_size of 0), checked before
  // any file is made; Pod5Error::Io.
  static Result<std::unique_ptr<FileWriter>> open(const std::string& destination, WriterOptions options);
  ~FileWriter();  // unclosed: the temporary file is removed

  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  const WriterOptions& options() const { return options_; }
  const ReadId& file_identifier() const { return identity_.file_identifier; }
  const std::array<uint8_t, 16>& section_marker() const { return marker_; }
  const PendingOutput* pending_output() const { return pending_ ? &*pending_ : nullptr; }

  // Appends a run info; returns its position (the run_info_index of reads).
  Result<uint64_t> add_run_info(RunInfo run_info);

  // Cuts the samples into chunks of at most max_signal_chunk_size, queues
  // one signal row per chunk under consecutive row numbers and queues the
  // read with them. A channel above 65535 or a dictionary that would outgrow
  // its 16-bit keys refuses the read before anything changes. A chunk size of
  // 0, which open refuses, would throw InternalFailure.
  Status add_read(const ReadData& read, std::span<const int16_t> samples);
  // InvalidArgument "run_info_index {} names no run info: {} added so far"
  // for the first of `reads` whose run_info_index is not the position of a
  // run info added so far. Callers that must not write the empty run_info
  // entry (which other readers cannot resolve) check with it before an add;
  // the adds themselves accept such an index and write that entry.
  Status require_known_run_infos(std::span<const ReadToAdd> reads) const;
  // The same for many reads, in order; with compression on, every chunk of
  // the call is compressed first on the worker pool (a compression error
  // adds nothing), then the reads are appended as add_read would. Otherwise
  // the first error ends the call and the reads before it stay added.
  Status add_reads(std::span<const ReadToAdd> reads);

  // Queues one signal row under the next global row number (returned) and
  // writes a signal batch once `signal_batch_size` rows are pending.
  Result<uint64_t> queue_signal_row(PendingSignalRow row);
  // Hands every pending signal row, as one record batch of the signal table,
  // to the writer's output thread. A failure of a batch is reported by a
  // later flush, add or close.
  Status flush_signal_batch();

  // Finishes and commits the file. Consumes the writer in every outcome:
  // afterwards every operation fails with WriterFinalized.
  Status close();
  // Removes the temporary file. Consumes the writer.
  Status abort();
  // abort(), for a writer its owner never closed: once anything was added,
  // a line on standard error names the destination and says when
  // (PendingOutput::discard_unfinished).
  Status discard_unfinished(DiscardedWhen when);

  // True while nothing was ever added: no run info, no read, no signal row.
  bool nothing_added() const { return run_infos_.empty() && reads_.size() == 0 && next_signal_row_ == 0; }

  // Set once a signal batch or an output write failed: the rows written no
  // longer match the numbers handed out, so the file must not be committed.
  const std::optional<Pod5Error>& failure() const { return failure_; }

 private:
  FileWriter() = default;
  Status usable() const;
  Status poison(Pod5Error e);
  // The signal table's schema, built on first use (by the output thread
  // while batches are written, by close when none was).
  const std::shared_ptr<arrow::Schema>& signal_schema();
  Status write_signal_batch(std::vector<PendingSignalRow>&& rows);
  Status check_read(const ReadData& read) const;
  void require_chunk_size() const;
  template <class RowAt>
  Status append_read(const ReadData& read, size_t chunks, RowAt&& row_at);
  size_t run_info_dictionary_length(size_t run_infos, bool empty_id, bool reads, uint32_t max_index) const;
  Status finish_file();
  // A failure of the output as the caller should see it, whether an add or
  // close meets it: an operating-system error, however it was passed up,
  // names the destination.
  Pod5Error at_destination(Pod5Error e);
  Status wait_for_output();
  Status write_section(std::span<const uint8_t> bytes);
  Status pad_and_mark();
  void release();
  // Marks the output, once, as holding what the caller gave (see
  // PendingOutput::report_if_discarded).
  void note_added();
  template <class End>
  Status end_unwritten(End&& end);

  WriterOptions options_;
  TableIdentity identity_;
  std::array<uint8_t, 16> marker_{};
  std::optional<PendingOutput> pending_;
  std::unique_ptr<FileOutput> out_;
  std::shared_ptr<arrow::Schema> signal_schema_;
  // The signal value buffer, reused from batch to batch (no fresh pages to
  // fault in for every batch).
  std::shared_ptr<arrow::ResizableBuffer> signal_values_;
  std::optional<IpcFileWriter> signal_table_;
  std::vector<PendingSignalRow> pending_rows_;
  uint64_t next_signal_row_ = 0;
  std::vector<RunInfo> run_infos_;
  bool empty_acquisition_id_ = false;  // some run info has an empty acquisition id
  DictionaryValues pore_types_;
  DictionaryValues end_reasons_;
  ReadsColumns reads_;
  uint32_t max_run_info_index_ = 0;  // over the queued reads
  std::optional<Pod5Error> failure_;
  bool finalized_ = false;
  bool noted_added_ = false;
  // Queued signal batches hold references to their chunks, not copies; the
  // limit bounds what compression may run ahead of the disk.
  static constexpr size_t kQueuedOutputLimit = size_t{16} << 20;
  // Writes signal batches while the caller prepares the next ones. Owns the
  // signal table writer, its value buffer and the output stream while a job
  // runs; declared last, so it is stopped before they are destroyed.
  BackgroundJobs output_jobs_{kQueuedOutputLimit, &prepare_signal_output};
};

// Room reserved up front for a pending queue: the batch sizes only trigger
// flushes, so a huge size must not reserve memory it never uses.
inline size_t initial_room(uint32_t batch_size) { return std::min<size_t>(batch_size, 4096); }

}  // namespace marrowfin
