/*
 * Writes a POD5 file front to back through one buffered stream: open() puts down the signature and
 * marker, signal batches follow from background jobs, and close() adds the other tables, the
 * footer and the trailer before committing. The caller's thread only queues rows, and while jobs
 * run the stream and the signal table belong to them, so code here waits for the jobs before
 * touching either. The first output failure is kept in failure_, and usable() then refuses further
 * signal rows. An empty pending_ marks a consumed writer, whether it was closed or given up.
 */
#include "core/pod5/writer/file_writer.hpp"

#include "core/pod5/footer.hpp"
#include "core/pod5/writer/run_info_table.hpp"
#include "core/util/random.hpp"

namespace marrowfin {

// With 3 run infos, none with an empty id, and a read at index 5, the result is 4; once 6 run
// infos exist, index 5 is covered and nothing is added.
size_t FileWriter::run_info_dictionary_length(size_t run_infos, bool empty_id, bool reads, uint32_t max_index) const {
  // The empty text joins the dictionary when a read names no run info.
  return run_infos + (reads && max_index >= run_infos && !empty_id ? 1 : 0);
}

Result<std::unique_ptr<FileWriter>> FileWriter::open(const std::string& destination, WriterOptions options) {
  if (options.max_signal_chunk_size == 0)
    return fail(err::InvalidArgument{"max_signal_chunk_size must be at least 1"});
  // The constructor is private, so make_unique cannot reach it. Once pending_ is set, an early
  // return destroys w and with it the temporary file.
  std::unique_ptr<FileWriter> w(new FileWriter());
  w->options_ = std::move(options);
  w->identity_.software = w->options_.software;
  MF_TRY_ASSIGN(PendingOutput pending, PendingOutput::create(destination));
  w->pending_.emplace(std::move(pending));
  MF_TRY_ASSIGN(UniqueFd fd, w->pending_->reopen());
  w->out_ = std::make_unique<FileOutput>(std::move(fd), 0);
  // Marker and identifier are drawn independently of each other.
  MF_TRY_ASSIGN(w->marker_, random_uuid_v4());
  MF_TRY_ASSIGN(auto id, random_uuid_v4());
  w->identity_.file_identifier.bytes = id;
  MF_TRY(w->out_->write(kPod5Signature));
  MF_TRY(w->out_->write(w->marker_));
  // Pushes the buffered header out now, so that a failing write is reported by open() itself.
  MF_TRY(w->out_->flush());
  w->pending_rows_.reserve(initial_room(w->options_.signal_batch_size));
  w->run_infos_.reserve(4);
  return w;
}

FileWriter::~FileWriter() { (void)output_jobs_.wait(); }  // PendingOutput removes an uncommitted file

// finalized_ is set only by a successful close; a failed close or an abort shows as an empty
// pending_. Both are tested before failure_, so a consumed writer reports WriterFinalized.
Status FileWriter::usable() const {
  if (finalized_ || !pending_) return fail(err::WriterFinalized{});
  if (failure_) return std::unexpected(*failure_);
  return ok();
}

// Keeps the first error for later calls but returns the one just met.
Status FileWriter::poison(Pod5Error e) {
  if (!failure_) failure_ = e;
  return std::unexpected(std::move(e));
}

Result<uint64_t> FileWriter::add_run_info(RunInfo run_info) {
  if (finalized_ || !pending_) return fail(err::WriterFinalized{});
  // The dictionary is measured as if the run info were already added, so a refusal leaves the
  // writer unchanged.
  bool empty_id = empty_acquisition_id_ || run_info.acquisition_id.empty();
  if (run_info_dictionary_length(run_infos_.size() + 1, empty_id, reads_.size() > 0, max_run_info_index_) >
      kMaxDictionaryValues)
    return fail(dictionary_full());
  empty_acquisition_id_ = empty_id;
  run_infos_.push_back(std::move(run_info));
  note_added();
  return run_infos_.size() - 1;
}

Result<uint64_t> FileWriter::queue_signal_row(PendingSignalRow row) {
  MF_TRY(usable());
  uint64_t number = next_signal_row_++;
  note_added();
  pending_rows_.push_back(std::move(row));
  // The row is queued and its number used up before this flush, so an error here does not take the
  // row back. A batch size of 0 flushes after each row.
  if (pending_rows_.size() >= options_.signal_batch_size) MF_TRY(flush_signal_batch());
  return number;
}

Status FileWriter::wait_for_output() {
  auto done = output_jobs_.wait();
  if (!done) return poison(at_destination(std::move(done.error())));
  return ok();
}

Status FileWriter::flush_signal_batch() {
  if (pending_rows_.empty()) return ok();
  MF_TRY(usable());
  // Picks up the failure of an earlier batch without waiting for the jobs still queued.
  if (auto failed = output_jobs_.failure()) return poison(at_destination(std::move(*failed)));
  std::vector<PendingSignalRow> rows = std::move(pending_rows_);
  // A moved-from vector has unspecified contents, so it is reset before new rows go in.
  pending_rows_ = {};
  pending_rows_.reserve(initial_room(options_.signal_batch_size));
  size_t weight = 0;
  for (const auto& r : rows) weight += static_cast<size_t>(r.chunk->size());
  // The job captures this, so the writer must outlive it; hence the waits before each teardown.
  output_jobs_.push([this, rows = std::move(rows)]() mutable { return write_signal_batch(std::move(rows)); },
                    weight);
  return ok();
}

Status FileWriter::write_section(std::span<const uint8_t> bytes) { return out_->write(bytes); }

Status FileWriter::pad_and_mark() {
  // At position 100 this writes 4 zeros; at 104 the outer % 8 turns 8 into 0.
  MF_TRY(out_->write_zeros((8 - out_->position() % 8) % 8));
  return out_->write(marker_);
}

Status FileWriter::finish_file() {
  MF_TRY(wait_for_output());
  std::vector<EmbeddedFile> entries;
  // Every file holds all three tables: one to which nothing was added is
  // written with its schema and no record batch.
  if (!signal_table_) {
    MF_TRY_ASSIGN(IpcFileWriter table, IpcFileWriter::open(out_.get(), signal_schema()));
    signal_table_.emplace(std::move(table));
  }
  MF_TRY(signal_table_->finish());
  signal_table_.reset();
  uint64_t p = out_->position();
  // The table starts at 24, after the signature and the 16-byte marker. p is read before padding,
  // so a table ending at 1024 is listed with length 1000.
  entries.push_back({24, p - 24, ContentType::SignalTable});
  MF_TRY(pad_and_mark());

  MF_TRY_ASSIGN(auto run_info_table, build_run_info_table(run_infos_, identity_));
  uint64_t at = out_->position();
  MF_TRY(write_section({run_info_table->data(), static_cast<size_t>(run_info_table->size())}));
  entries.push_back({at, static_cast<uint64_t>(run_info_table->size()), ContentType::RunInfoTable});
  MF_TRY(pad_and_mark());

  at = out_->position();
  MF_TRY(reads_.write_table(out_.get(), identity_, options_.read_batch_size, pore_types_, end_reasons_,
                            run_infos_));
  entries.push_back({at, out_->position() - at, ContentType::ReadsTable});
  MF_TRY(pad_and_mark());
  MF_TRY(out_->write(kFooterMagic));
  std::vector<uint8_t> footer = Footer::build(identity_.file_identifier, identity_.software, entries);
  MF_TRY(out_->write(footer));
  int64_t length = static_cast<int64_t>(footer.size());
  MF_TRY(out_->write({reinterpret_cast<const uint8_t*>(&length), sizeof length}));
  MF_TRY(out_->write(marker_));
  MF_TRY(out_->write(kPod5Signature));
  // A failing close can be the first report of a failed write-back.
  MF_TRY(out_->close());
  // The commit comes last, so a failure in an earlier step leaves the destination untouched.
  return pending_->commit();
}

// The signal table goes before the stream it writes to, and the stream before the file is
// discarded. A second call finds nothing left to do.
void FileWriter::release() {
  (void)output_jobs_.wait();
  signal_table_.reset();
  out_.reset();
  pending_rows_.clear();
  if (pending_) {
    if (pending_->pending()) (void)pending_->discard();
    pending_.reset();
  }
}

// Needs pending_ for the path and out_ for the saved error, so it must run before release().
Pod5Error FileWriter::at_destination(Pod5Error e) {
  (void)output_jobs_.wait();  // the output is no longer in use
  const std::string& destination = pending_->destination();
  // Written through Arrow, the error reaches here as Arrow's text; the
  // stream kept the operating system's.
  if (!e.is<err::Io>() && out_ && out_->failure()) e = err::Io{*out_->failure()};
  return at_path(std::move(e), destination);
}

Status FileWriter::close() {
  if (auto state = usable(); !state) {
    release();
    return state;
  }
  Status done = flush_signal_batch();
  if (done) done = finish_file();
  if (done) finalized_ = true;
  else done = std::unexpected(at_destination(std::move(done.error())));
  release();
  return done;
}

void FileWriter::note_added() {
  if (noted_added_ || !pending_) return;
  pending_->report_if_discarded();
  noted_added_ = true;
}

// Moves the pending output out first, so the writer is consumed even when `end` fails, and drops
// the stream before `end` deals with the file.
template <class End>
Status FileWriter::end_unwritten(End&& end) {
  if (!pending_) return fail(err::WriterFinalized{});
  (void)output_jobs_.wait();
  PendingOutput pending = std::move(*pending_);
  pending_.reset();
  signal_table_.reset();
  out_.reset();
  pending_rows_.clear();
  return end(pending);
}

Status FileWriter::abort() {
  return end_unwritten([](PendingOutput& p) { return p.discard(); });
}

Status FileWriter::discard_unfinished(DiscardedWhen when) {
  return end_unwritten([when](PendingOutput& p) { return p.discard_unfinished(when); });
}

}  // namespace marrowfin
