// Reads a file line by line through a buffer, plain or as a gzip stream of
// any number of members.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <zlib.h>

#include "core/util/fd.hpp"

namespace marrowfin {

class LineReader {
 public:
  // `gzip`: decompress every member of a gzip stream in sequence.
  LineReader(UniqueFd fd, bool gzip);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line with its line feed (the last line may have none); false at
  // the end of the input. The error is the I/O or decompression error's text.
  std::expected<bool, std::string> next_line(std::string& line);
  // The errno of the read that failed, or 0 when no read failed.
  int read_errno() const { return read_errno_; }

 private:
  // Refills `text_` with the next decoded bytes; 0 at the end of the input.
  std::expected<size_t, std::string> fill();
  std::expected<size_t, std::string> read_raw(uint8_t* out, size_t n);
  std::expected<size_t, std::string> inflate_some();

  UniqueFd fd_;
  bool gzip_;
  bool raw_eof_ = false;
  bool member_ended_ = false;
  int read_errno_ = 0;
  z_stream zs_{};
  bool zs_ready_ = false;
  std::vector<uint8_t> raw_;   // compressed input
  std::vector<uint8_t> text_;  // decoded bytes
  size_t text_pos_ = 0, text_end_ = 0;
};

}  // namespace marrowfin
