#include "core/classify/bgzf_reader.hpp"

#include <htslib/bgzf.h>
#include <htslib/hfile.h>
#include <htslib/thread_pool.h>

#include <cerrno>
#include <algorithm>
#include <mutex>
#include <utility>

#include "core/util/fd.hpp"
#include "core/util/thread_room.hpp"
#include "core/util/utf8.hpp"

namespace marrowfin {
namespace {


// The reason htslib recorded for a failed read, most specific first.
GeneralError stream_error(unsigned errcode) {
  if (errcode & BGZF_ERR_HEADER) return GeneralError("invalid BGZF block header");
  if (errcode & BGZF_ERR_ZLIB) return GeneralError("invalid BGZF block data");
  if (errcode & BGZF_ERR_CRC) return GeneralError("BGZF block checksum mismatch");
  if (errcode & BGZF_ERR_IO) return GeneralError("truncated or unreadable BGZF block");
  return GeneralError("BGZF decompression failed");
}

}  // namespace

void BgzfReader::Close::operator()(BGZF* fp) const { (void)bgzf_close(fp); }

void BgzfReader::StopPool::operator()(hts_tpool* pool) const { hts_tpool_destroy(pool); }

// htslib's pool takes back the threads it started when one of them fails to
// start, but bgzf_thread_pool does not check that the thread it starts to
// read ahead for the pool did start: a read would then wait for it forever.
// So that thread's room is held while the pool starts, and let go just
// before it starts. The pool's threads are all asked for at first; only
// when they cannot all start, as many as can.
void BgzfReader::start_threads(int threads) {
  std::lock_guard starting(thread_start_mutex());
  HeldThreads read_ahead(1);
  if (read_ahead.count() == 0) return;
  hts_tpool* pool = hts_tpool_init(threads);
  if (!pool) {
    const size_t room = startable_threads(static_cast<size_t>(threads));
    if (room == 0 || !(pool = hts_tpool_init(static_cast<int>(room)))) return;
  }
  pool_.reset(pool);
  read_ahead.release();
  if (bgzf_thread_pool(fp_.get(), pool, 0) != 0) pool_.reset();
}

GeneralResult<BgzfReader> BgzfReader::open(const std::string& path, int threads) {
  HtsLogSilence quiet;

  // Our own open rather than bgzf_open: htslib's opener takes "http://",
  // "s3://" or "data:" paths as URLs, and a BAM path names a file. The open
  // does not wait, so a FIFO without a writer reads as empty instead of
  // blocking the caller for good.
  auto opened = open_for_streaming(path);
  if (!opened) {
    GeneralError failure(opened.error());
    return std::unexpected(failure.context("cannot open BAM " + utf8::replace_invalid(path)));
  }
  UniqueFd fd = std::move(*opened);

  // bgzf_dopen is hdopen + bgzf_hopen, but on failure it may or may not have
  // closed the descriptor; doing the two steps keeps its owner clear.
  hFILE* hf = hdopen(fd.get(), "r");
  if (!hf) return std::unexpected(GeneralError(IoError::from_errno(errno ? errno : ENOMEM, path)));
  (void)fd.release();
  BGZF* raw = bgzf_hopen(hf, "r");
  if (!raw) {
    int code = errno ? errno : EIO;
    hclose_abruptly(hf);
    return std::unexpected(GeneralError(IoError::from_errno(code, path)));
  }
  BgzfReader reader(raw, std::move(quiet));
  // htslib passes plain and gzip (not BGZF) input through; a BAM file is BGZF.
  // An empty file is left to the header read, which finds no bytes.
  if (raw->is_gzip || (!raw->is_compressed && bgzf_peek(raw) >= 0))
    return std::unexpected(GeneralError("invalid BGZF header"));
  // Without threads the reading thread inflates each block itself.
  if (threads > 0) reader.start_threads(threads);
  return reader;
}

GeneralResult<size_t> BgzfReader::read(uint8_t* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    // bgzf_read takes any size_t, but returns ssize_t: keep requests modest.
    size_t want = std::min<size_t>(n - done, size_t{1} << 30);
    ssize_t got = bgzf_read(fp_.get(), out + done, want);
    if (got < 0) return std::unexpected(stream_error(fp_->errcode));
    done += static_cast<size_t>(got);
    if (static_cast<size_t>(got) < want) {
      // With threads, a damaged stream ends like a clean one: a short read
      // is the end only when htslib recorded no error.
      if (fp_->errcode != 0) return std::unexpected(stream_error(fp_->errcode));
      // A BGZF file ends with an empty block, its end-of-file marker: a file
      // cut at a block boundary shows it by nothing else. htslib notes the
      // marker's absence as the blocks stream past, so a pipe is checked as
      // well as a file. The bytes before the end come back first, so that
      // what they hold is read in file order; the next read is the error.
      if (fp_->no_eof_block && done == 0)
        return std::unexpected(GeneralError("truncated BGZF stream: no end-of-file marker"));
      break;
    }
  }
  return done;
}

}  // namespace marrowfin
