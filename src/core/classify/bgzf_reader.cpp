#include "core/classify/bgzf_reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/classify/bgzf_block.hpp"
#include "core/util/fd.hpp"
#include "core/util/thread_room.hpp"
#include "core/util/utf8.hpp"

namespace marrowfin {
namespace {

// A batch is what the reading thread hands over at a time: enough blocks to
// make the hand-over cheap beside the inflating. Without threads, one block,
// whose bytes are still in cache when they are handed out.
constexpr size_t kBlocksPerBatch = 16;
constexpr size_t kReadChunk = size_t{256} << 10;
// Batches in flight per decompression thread, besides the one being read.
constexpr size_t kBatchesPerThread = 2;

GeneralError truncated_block() { return GeneralError("truncated or unreadable BGZF block"); }

// The file's bytes, read from its descriptor as they are needed.
class RawSource {
 public:
  explicit RawSource(UniqueFd fd) : fd_(std::move(fd)) {}

  // Makes at least `n` bytes available, fewer only at the end of the file;
  // returns how many are. The error is the system's.
  std::expected<size_t, IoError> fill(size_t n) {
    if (end_ - pos_ >= n || eof_) return end_ - pos_;
    if (pos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    if (buf_.size() < std::max(n, kReadChunk)) buf_.resize(std::max(n, kReadChunk));
    while (end_ < n) {
      const ssize_t got = ::read(fd_.get(), buf_.data() + end_, buf_.size() - end_);
      if (got < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(IoError::from_errno(errno));
      }
      if (got == 0) {
        eof_ = true;
        break;
      }
      end_ += static_cast<size_t>(got);
    }
    return end_ - pos_;
  }

  std::span<const uint8_t> bytes(size_t n) const { return {buf_.data() + pos_, n}; }
  void skip(size_t n) { pos_ += n; }

 private:
  UniqueFd fd_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
};

// Whole blocks, back to back, and what they inflate to. The reading thread
// fills a free batch; then its blocks are inflated one by one, by whichever
// thread claims each (the counts under the reader's mutex).
struct Batch {
  enum class Stage { Free, Queued, Done };

  std::vector<uint8_t> raw;
  std::vector<size_t> raw_ends, out_ends;  // where each block ends
  std::vector<uint8_t> out;
  size_t out_size = 0;  // inflated bytes before `error`, or all
  size_t consumed = 0;  // of them, handed out
  // What ends the stream after `out_size` bytes. The bytes before the end
  // of a stream without its marker come back first; before any other error
  // the read fails.
  std::optional<GeneralError> error;
  bool error_waits = false;

  Stage stage = Stage::Free;
  size_t claimed = 0, inflated = 0;  // blocks
  size_t first_bad = SIZE_MAX;       // the first block that did not inflate
  std::optional<GeneralError> bad;   // and why

  size_t blocks() const { return raw_ends.size(); }

  void clear() {
    raw.clear();
    raw_ends.clear();
    out_ends.clear();
    out_size = consumed = claimed = inflated = 0;
    error.reset();
    error_waits = false;
    first_bad = SIZE_MAX;
    bad.reset();
  }

  // Inflates block `i` (unlocked: no other thread touches its bytes).
  GeneralResult<void> inflate_block(size_t i, BgzfInflater& inflater) {
    const size_t raw_at = i == 0 ? 0 : raw_ends[i - 1];
    const size_t out_at = i == 0 ? 0 : out_ends[i - 1];
    return inflater.inflate({raw.data() + raw_at, raw_ends[i] - raw_at}, {out.data() + out_at, out_ends[i] - out_at});
  }

  // Notes block `i` inflated (locked); true once all are, with the bytes
  // and the error they end in set.
  bool note_inflated(size_t i, GeneralResult<void> result) {
    if (!result && i < first_bad) {
      first_bad = i;
      bad = std::move(result.error());
    }
    if (++inflated < blocks()) return false;
    finish();
    return true;
  }

  // Sets the bytes and the error they end in, once all blocks are inflated.
  void finish() {
    out_size = blocks() == 0 ? 0 : out_ends.back();
    if (bad) {
      out_size = first_bad == 0 ? 0 : out_ends[first_bad - 1];
      error = std::move(bad);
      error_waits = false;
    }
    stage = Stage::Done;
  }
};

}  // namespace

struct BgzfReader::State {
  RawSource source;
  BgzfInflater inflater;  // the reading thread's own
  // A ring of batches: `in_flight` of them from `head` on are queued,
  // inflating or inflated, the rest free. Only the reading thread reads the
  // file, fills free batches and hands out bytes.
  std::vector<Batch> batches;
  size_t head = 0, in_flight = 0;
  bool stream_done = false;
  // An empty file, or one that ends just after an empty block, ends cleanly.
  bool last_block_empty = true;
  std::optional<GeneralError> failed;

  std::mutex mutex;
  std::condition_variable work, done;
  std::deque<size_t> queue;  // batches queued and not yet taken, in file order
  bool stop = false;
  std::vector<std::thread> threads;

  explicit State(UniqueFd fd) : source(std::move(fd)) {}

  ~State() {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    work.notify_all();
    for (std::thread& t : threads) t.join();
  }

  // Starts up to `wanted` decompression threads; a refused start leaves the
  // ones that did start.
  void start_threads(size_t wanted) {
    // As every start of the library's threads: none takes the room another
    // part of the library is starting its threads in.
    std::lock_guard starting(thread_start_mutex());
    threads.reserve(wanted);
    for (size_t i = 0; i < wanted; ++i) {
      BgzfInflater own;
      if (!own) break;
      try {
        threads.emplace_back([this, own = std::move(own)]() mutable { inflate_queued(own); });
      } catch (const std::system_error&) {
        break;
      } catch (const std::bad_alloc&) {
        break;
      }
    }
    batches.resize(threads.empty() ? 1 : threads.size() * kBatchesPerThread + 1);
  }

  // A decompression thread: inflates the oldest unclaimed block until stopped.
  void inflate_queued(BgzfInflater& own) {
    std::unique_lock lock(mutex);
    for (;;) {
      work.wait(lock, [&] { return stop || !queue.empty(); });
      if (stop) return;
      inflate_one(batches[queue.front()], own, lock);
    }
  }

  // Claims the next block of `batch`, the oldest queued one, and inflates
  // it; called and returns with `lock` held.
  void inflate_one(Batch& batch, BgzfInflater& own, std::unique_lock<std::mutex>& lock) {
    const size_t i = batch.claimed++;
    if (batch.claimed == batch.blocks()) queue.pop_front();
    lock.unlock();
    GeneralResult<void> result = batch.inflate_block(i, own);
    lock.lock();
    if (batch.note_inflated(i, std::move(result))) done.notify_one();
  }

  // Reads the next blocks into `batch`, and what ends the stream if it ends
  // after them. False when there is nothing more.
  bool read_batch(Batch& batch) {
    batch.clear();
    const size_t most = threads.empty() ? 1 : kBlocksPerBatch;
    if (batch.out.size() < most * kBgzfMaxInflated) batch.out.resize(most * kBgzfMaxInflated);
    size_t inflated = 0;
    while (batch.raw_ends.size() < most) {
      auto head_bytes = source.fill(kBgzfHeaderSize);
      if (!head_bytes) return end_batch(batch, truncated_block());
      if (*head_bytes == 0) {
        // A BGZF stream ends with an empty block, its end-of-file marker;
        // without it, it was cut at a block boundary.
        if (!last_block_empty) {
          batch.error_waits = true;
          return end_batch(batch, GeneralError("truncated BGZF stream: no end-of-file marker"));
        }
        stream_done = true;
        return !batch.raw_ends.empty();
      }
      if (*head_bytes < kBgzfHeaderSize) return end_batch(batch, GeneralError("invalid BGZF block header"));
      auto size = bgzf_block_size(source.bytes(kBgzfHeaderSize));
      if (!size) return end_batch(batch, std::move(size.error()));
      auto whole = source.fill(*size);
      if (!whole || *whole < *size) return end_batch(batch, truncated_block());
      std::span<const uint8_t> block = source.bytes(*size);
      batch.raw.insert(batch.raw.end(), block.begin(), block.end());
      batch.raw_ends.push_back(batch.raw.size());
      // A size beyond a block's room fails as the block inflates.
      const uint32_t gives = bgzf_inflated_size(block);
      inflated += std::min<size_t>(gives, kBgzfMaxInflated);
      batch.out_ends.push_back(inflated);
      last_block_empty = gives == 0;
      source.skip(*size);
    }
    return true;
  }

  bool end_batch(Batch& batch, GeneralError why) {
    batch.error = std::move(why);
    stream_done = true;
    return true;
  }

  // Fills the free batches from the file and queues them.
  void read_ahead() {
    while (!stream_done && in_flight < batches.size()) {
      const size_t at = (head + in_flight) % batches.size();
      Batch& batch = batches[at];
      if (!read_batch(batch)) break;
      std::lock_guard lock(mutex);
      if (batch.blocks() == 0) {
        ++in_flight;
        batch.finish();  // nothing to inflate: only the end
        continue;
      }
      // Queued before it is counted: a push that fails (out of memory)
      // leaves no counted batch that no queue entry names.
      queue.push_back(at);
      batch.stage = Batch::Stage::Queued;
      ++in_flight;
      if (!threads.empty()) work.notify_all();
    }
  }

  // Waits for the oldest batch to be inflated, inflating its blocks that no
  // thread has claimed here.
  Batch& oldest_inflated() {
    Batch& batch = batches[head];
    std::unique_lock lock(mutex);
    while (batch.stage != Batch::Stage::Done) {
      if (batch.claimed < batch.blocks()) {
        inflate_one(batch, inflater, lock);  // the oldest queued is the oldest in flight
      } else {
        done.wait(lock);
      }
    }
    return batch;
  }

  void release_oldest() {
    batches[head].stage = Batch::Stage::Free;
    head = (head + 1) % batches.size();
    --in_flight;
  }
};

BgzfReader::BgzfReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
BgzfReader::BgzfReader(BgzfReader&&) noexcept = default;
BgzfReader::~BgzfReader() = default;

size_t BgzfReader::thread_count() const { return state_->threads.size(); }

GeneralResult<BgzfReader> BgzfReader::open(const std::string& path, int threads) {
  // Our own open: a BAM path names a file, never a URL. The open does not
  // wait, so a FIFO without a writer reads as empty instead of blocking the
  // caller for good.
  auto opened = open_for_streaming(path);
  if (!opened) {
    GeneralError failure(opened.error());
    return std::unexpected(failure.context("cannot open BAM " + utf8::replace_invalid(path)));
  }
  auto state = std::make_unique<State>(std::move(*opened));
  if (!state->inflater) return std::unexpected(GeneralError(IoError::from_errno(ENOMEM, path)));
  // Plain and gzip (not BGZF) input is refused; an empty file is left to
  // the header read, which finds no bytes.
  auto first = state->source.fill(kBgzfHeaderSize);
  if (!first) return std::unexpected(GeneralError(IoError::on_file(first.error().os_code, path)));
  if (*first > 0 && !starts_like_bgzf(state->source.bytes(*first)))
    return std::unexpected(GeneralError("invalid BGZF header"));
  state->start_threads(static_cast<size_t>(std::max(threads, 0)));
  return BgzfReader(std::move(state));
}

GeneralResult<size_t> BgzfReader::read(uint8_t* out, size_t n) {
  State& s = *state_;
  if (s.failed) return std::unexpected(*s.failed);
  size_t done = 0;
  while (done < n) {
    s.read_ahead();
    if (s.in_flight == 0) break;  // the end, after the end-of-file marker
    Batch& batch = s.oldest_inflated();
    const size_t take = std::min(n - done, batch.out_size - batch.consumed);
    std::memcpy(out + done, batch.out.data() + batch.consumed, take);
    batch.consumed += take;
    done += take;
    if (batch.consumed < batch.out_size) break;
    if (batch.error) {
      if (batch.error_waits && done > 0) break;
      s.failed = std::move(batch.error);
      return std::unexpected(*s.failed);
    }
    s.release_oldest();
  }
  return done;
}

}  // namespace marrowfin
