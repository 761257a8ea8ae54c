// Decompressed bytes of a BGZF file, inflated ahead by htslib's threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/util/general_error.hpp"
#include "core/util/result.hpp"

struct BGZF;

namespace marrowfin {

class BgzfReader {
 public:
  // Opens `path` as a plain file (never as a URL) and starts `threads`
  // decompression threads; with 0 the reading thread inflates each block
  // itself. Failing to open gives the I/O error under "cannot open BAM {}".
  static GeneralResult<BgzfReader> open(const std::string& path, int threads);

  // Reads up to `n` bytes into `out`. Fewer come back only at the clean end
  // of the stream; a damaged or truncated stream is an error.
  GeneralResult<size_t> read(uint8_t* out, size_t n);

 private:
  struct Close {
    void operator()(BGZF* fp) const;  // stops and joins the threads
  };
  explicit BgzfReader(BGZF* fp) : fp_(fp) {}
  std::unique_ptr<BGZF, Close> fp_;
};

}  // namespace marrowfin
