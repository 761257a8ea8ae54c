// Decompressed bytes of a BGZF file, inflated ahead by htslib's threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "core/classify/hts_log_silence.hpp"
#include "core/util/general_error.hpp"
#include "core/util/result.hpp"

struct BGZF;
struct hts_tpool;

namespace marrowfin {

class BgzfReader {
 public:
  // Opens `path` as a plain file (never as a URL) and starts up to `threads`
  // decompression threads, as many as can start; with none the reading
  // thread inflates each block itself. Failing to open gives the I/O error
  // under "cannot open BAM {}".
  // htslib logs nothing from the open until the reader is closed.
  static GeneralResult<BgzfReader> open(const std::string& path, int threads);

  // Moved, never assigned: an assignment would stop the old pool before the
  // old file's close is done with it.
  BgzfReader(BgzfReader&&) = default;
  BgzfReader& operator=(BgzfReader&&) = delete;

  // Reads up to `n` bytes into `out`. Fewer come back only at the end of the
  // stream; a damaged or truncated stream is an error. A stream that ends
  // without its end-of-file marker is truncated too: its last bytes still
  // come back, and the read that finds nothing after them is the error.
  GeneralResult<size_t> read(uint8_t* out, size_t n);

 private:
  struct Close {
    void operator()(BGZF* fp) const;  // stops and joins the read-ahead thread
  };
  struct StopPool {
    void operator()(hts_tpool* pool) const;  // stops and joins the decompression threads
  };
  BgzfReader(BGZF* fp, HtsLogSilence quiet) : quiet_(std::move(quiet)), fp_(fp) {}
  // Gives the reader up to `threads` decompression threads, or none.
  void start_threads(int threads);

  // Declared first, so it ends after the close has joined htslib's threads.
  HtsLogSilence quiet_;
  // Declared before the file, so the pool stops once the close is done with it.
  std::unique_ptr<hts_tpool, StopPool> pool_;
  std::unique_ptr<BGZF, Close> fp_;
};

}  // namespace marrowfin
