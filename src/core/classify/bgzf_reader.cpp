#include "core/classify/bgzf_reader.hpp"

#include <htslib/bgzf.h>
#include <htslib/hfile.h>

#include <cerrno>
#include <algorithm>
#include <utility>

#include "core/util/fd.hpp"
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
  if (threads > 0 && bgzf_mt(raw, threads, 256) < 0)
    return std::unexpected(GeneralError("cannot start the BGZF decompression threads"));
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
