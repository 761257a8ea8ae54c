// Decompressed bytes of a BGZF file. The reading thread reads the blocks in
// batches and hands them to decompression threads the reader starts itself;
// where none could start, it inflates them itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/util/general_error.hpp"
#include "core/util/result.hpp"

namespace marrowfin {

class BgzfReader {
 public:
  // Opens `path` as a plain file (never as a URL) and starts up to `threads`
  // decompression threads, as many as the system lets start; with none the
  // reading thread inflates each block itself. Failing to open gives the I/O
  // error under "cannot open BAM {}"; a file that does not start as BGZF is
  // "invalid BGZF header".
  static GeneralResult<BgzfReader> open(const std::string& path, int threads);

  // The decompression threads are stopped and joined when the reader ends.
  BgzfReader(BgzfReader&&) noexcept;
  BgzfReader& operator=(BgzfReader&&) = delete;
  ~BgzfReader();

  // Reads up to `n` bytes into `out`. Fewer come back only at the end of the
  // stream; a damaged or truncated stream is an error, from the read that
  // reaches the damage on. A stream that ends without its end-of-file marker
  // is truncated too: its last bytes still come back, and the read that
  // finds nothing after them is the error.
  GeneralResult<size_t> read(uint8_t* out, size_t n);

  // How many decompression threads started (for tests).
  size_t thread_count() const;

 private:
  struct State;
  explicit BgzfReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace marrowfin
