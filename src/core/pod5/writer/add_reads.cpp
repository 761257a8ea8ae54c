// Adding reads: chunking, compression (in parallel for many reads), row
// numbering and queueing.
#include <algorithm>

#include <fmt/format.h>

#include "core/pod5/arrow_pool.hpp"
#include "core/pod5/compression/vbz.hpp"
#include "core/pod5/ipc/arrow_reader.hpp"
#include "core/pod5/writer/file_writer.hpp"
#include "core/util/internal_failure.hpp"
#include "core/util/parallel.hpp"

namespace marrowfin {
namespace {

// Both branches return a buffer that owns its bytes, so a queued row does not depend on the
// caller's samples staying alive.
Result<std::shared_ptr<const arrow::Buffer>> chunk_buffer(std::span<const int16_t> samples, bool compress) {
  if (compress) {
    MF_TRY_ASSIGN(auto frame, vbz_compress(samples));
    return arrow::Buffer::FromVector(std::move(frame));
  }
  auto raw = arrow::AllocateBuffer(static_cast<int64_t>(samples.size_bytes()), arrow_pool());
  if (!raw.ok()) return std::unexpected(arrow_error(raw.status()));
  std::memcpy((*raw)->mutable_data(), samples.data(), samples.size_bytes());  // little-endian target
  return std::shared_ptr<const arrow::Buffer>(std::move(*raw));
}

// A chunk of a read: where it starts in the samples and how many it holds.
struct ChunkJob {
  // Index into the span of reads passed to add_reads; start and count are in samples, not bytes.
  size_t read = 0;
  size_t start = 0;
  size_t count = 0;
};

}  // namespace

// The chunk size is a divisor in the chunk count and the step of the job loop: zero would divide
// by zero in one and never advance the other.
void FileWriter::require_chunk_size() const {
  if (options_.max_signal_chunk_size == 0) throw InternalFailure("chunk size must be non-zero");
}

// Changes nothing, so a read refused here leaves no trace. It has to run before append_read, which
// does not repeat these tests.
Status FileWriter::check_read(const ReadData& read) const {
  if (read.channel > 65535)
    return fail(err::InvalidField{
        "channel", fmt::format("{} does not fit the uint16 reads-table column of POD5 V5; writing it needs the V6 "
                               "(uint32) schema, which no released pod5 reader accepts yet",
                               read.channel)});
  // A full dictionary still takes reads whose pore type it already holds; only a new value is
  // refused.
  if (pore_types_.size() >= kMaxDictionaryValues && !pore_types_.contains(read.pore_type_text()))
    return fail(dictionary_full());
  // The length depends on the highest index used by the reads so far, this one included, and not
  // only on how many run infos were added.
  uint32_t max_index = std::max(max_run_info_index_, read.run_info_index);
  if (run_info_dictionary_length(run_infos_.size(), empty_acquisition_id_, true, max_index) > kMaxDictionaryValues)
    return fail(dictionary_full());
  return ok();
}

// Indexes count from zero: with two run infos added, 0 and 1 pass and 2 is refused.
Status FileWriter::require_known_run_infos(std::span<const ReadToAdd> reads) const {
  for (const ReadToAdd& r : reads)
    if (r.read->run_info_index >= run_infos_.size())
      return fail(err::InvalidArgument{fmt::format("run_info_index {} names no run info: {} added so far",
                                                   r.read->run_info_index, run_infos_.size())});
  return ok();
}

// Signal rows are queued before the read is appended, because the read's entry stores the row
// numbers that queueing hands out. `row_at` is called once per chunk in ascending order, which
// keeps the numbers in sample order and lets add_read compress each chunk only when its turn
// comes.
template <class RowAt>
Status FileWriter::append_read(const ReadData& read, size_t chunks, RowAt&& row_at) {
  std::vector<uint64_t> rows;
  rows.reserve(chunks);
  for (size_t i = 0; i < chunks; ++i) {
    MF_TRY_ASSIGN(PendingSignalRow row, row_at(i));
    MF_TRY_ASSIGN(uint64_t number, queue_signal_row(std::move(row)));
    rows.push_back(number);
  }
  int16_t pore = pore_types_.key_of(read.pore_type_text());
  int16_t end = end_reasons_.key_of(end_reason_name(read.end_reason));
  max_run_info_index_ = std::max(max_run_info_index_, read.run_info_index);
  reads_.append(read, pore, end, rows);
  note_added();
  return ok();
}

Status FileWriter::add_read(const ReadData& read, std::span<const int16_t> samples) {
  MF_TRY(usable());
  require_chunk_size();
  MF_TRY(check_read(read));
  const size_t m = options_.max_signal_chunk_size;
  // Rounds up: 10 samples with a chunk size of 4 make 3 chunks of 4, 4 and 2. A read without
  // samples makes none and is appended with an empty row list.
  const size_t chunks = (samples.size() + m - 1) / m;
  return append_read(read, chunks, [&](size_t i) -> Result<PendingSignalRow> {
    auto part = samples.subspan(i * m, std::min(m, samples.size() - i * m));
    MF_TRY_ASSIGN(auto bytes, chunk_buffer(part, options_.compress_signal));
    return PendingSignalRow{read.read_id, std::move(bytes), static_cast<uint32_t>(part.size())};
  });
}

Status FileWriter::add_reads(std::span<const ReadToAdd> reads) {
  MF_TRY(usable());
  // Compression dominates the cost; without it, or with nothing to share
  // out, the caller's thread does everything.
  if (!options_.compress_signal || reads.size() < 2 || worker_pool_size() < 2) {
    for (const ReadToAdd& r : reads) MF_TRY(add_read(*r.read, r.samples));
    return ok();
  }
  require_chunk_size();
  // One job per chunk, not per read, so one long read spreads over the pool.
  const size_t m = options_.max_signal_chunk_size;
  // Ordered by read, then by start. With a chunk size of 4, reads of 10 and 3 samples give
  // {0,0,4}, {0,4,4}, {0,8,2} and {1,0,3}; an empty read gives no job.
  std::vector<ChunkJob> jobs;
  for (size_t i = 0; i < reads.size(); ++i)
    for (size_t at = 0; at < reads[i].samples.size(); at += m)
      jobs.push_back({i, at, std::min(m, reads[i].samples.size() - at)});

  // One slot per job: workers write to separate elements without a lock, and the order of the jobs
  // survives whichever finishes first.
  std::vector<std::shared_ptr<const arrow::Buffer>> frames(jobs.size());
  FirstError first;
  parallel_for_index(jobs.size(), [&](size_t j) {
    // After a failure the jobs not yet begun return at once, leaving their slots null; the check
    // of `first` below returns before those are used.
    if (first.stopped()) return;
    const ChunkJob& job = jobs[j];
    auto frame = vbz_compress(reads[job.read].samples.subspan(job.start, job.count));
    if (!frame) return first.record(std::move(frame.error()));
    frames[j] = arrow::Buffer::FromVector(std::move(*frame));
  });
  // Nothing has been queued yet, so a compression failure adds none of these reads.
  if (auto e = first.take()) return std::unexpected(std::move(*e));

  // Walks the jobs in the order they were made. In the example above the first read has base 0 and
  // 3 chunks, the second base 3 and 1 chunk; the chunk count must round exactly as the job loop
  // does, or frames would go to the wrong read.
  size_t next = 0;
  for (const ReadToAdd& r : reads) {
    MF_TRY(usable());
    // Checked per read rather than up front, since each appended read can fill the dictionaries
    // further. An error here leaves the earlier reads of the span added.
    MF_TRY(check_read(*r.read));
    const size_t base = next;
    const size_t chunks = (r.samples.size() + m - 1) / m;
    next += chunks;
    MF_TRY(append_read(*r.read, chunks, [&](size_t c) -> Result<PendingSignalRow> {
      return PendingSignalRow{r.read->read_id, std::move(frames[base + c]),
                              static_cast<uint32_t>(jobs[base + c].count)};
    }));
  }
  return ok();
}

}  // namespace marrowfin
