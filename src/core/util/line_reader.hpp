// Reads a file line by line through a buffer, plain or as a gzip stream of
// any number of members.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

#include "core/util/fd.hpp"
#include "core/util/general_error.hpp"

namespace marrowfin {

class LineReader {
 public:
  // `gzip`: decompress every member of a gzip stream in sequence. `path`
  // names the file in operating-system errors.
  LineReader(UniqueFd fd, bool gzip, std::string path);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Decides from the first bytes alone whether the input is gzip (they are
  // its magic 0x1F 0x8B) or plain text, then reads on from them: one open and
  // one pass, so a pipe or FIFO reads as well as a file. Call it once, before
  // the first piece, on a reader made with `gzip` false. A failed read is
  // the operating system's error on the file.
  std::expected<void, GeneralError> detect_gzip();

  // The next piece of a line: the bytes up to and including the next line
  // feed, or as much of a longer line as the buffer holds. A piece that does
  // not end in a line feed is followed by more of its line, or by the end of
  // the input. The view is valid until the next call; it is empty at the end
  // of the input. Memory stays that of the buffer, however long the lines.
  // A failed read is the operating system's error on the file; a gzip fault
  // is an error of its own text.
  std::expected<std::string_view, GeneralError> next_piece();

  enum class Line { Read, End, TooLong };

  // The next line into `line`, without its line ending (a line feed, and a
  // carriage return before it); End at the end of the input. A line longer
  // than `max_bytes` is TooLong as soon as that many bytes are in, so one
  // endless line (of /dev/zero, say) cannot take any amount of memory.
  std::expected<Line, GeneralError> next_line(std::string& line, size_t max_bytes);

 private:
  // Refills `text_` with the next decoded bytes; 0 at the end of the input.
  std::expected<size_t, GeneralError> fill();
  std::expected<size_t, GeneralError> read_raw(uint8_t* out, size_t n);
  std::expected<size_t, GeneralError> inflate_some();
  std::expected<void, GeneralError> start_inflate();

  UniqueFd fd_;
  bool gzip_;
  std::string path_;
  bool raw_eof_ = false;
  bool member_ended_ = false;
  z_stream zs_{};
  bool zs_ready_ = false;
  std::vector<uint8_t> raw_;   // compressed input
  std::vector<uint8_t> text_;  // decoded bytes
  size_t text_pos_ = 0, text_end_ = 0;
};

}  // namespace marrowfin
