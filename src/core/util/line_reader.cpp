/*
 * Hands out the text behind a descriptor by pieces or by lines, decompressing it on the way if it
 * is gzip. next_line joins what next_piece returns; next_piece calls fill once the text buffer is
 * used up, and fill takes bytes straight from read_raw or through inflate_some. They share one
 * read position, so each call goes on where the last one stopped. detect_gzip has to come before
 * them, because it places its bytes at the start of the buffers.
 */
#include "core/util/line_reader.hpp"

#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "core/util/error.hpp"

namespace marrowfin {
namespace {
constexpr size_t kBufferSize = 64 * 1024;
}

LineReader::LineReader(UniqueFd fd, bool gzip, std::string path)
    : fd_(std::move(fd)), gzip_(gzip), path_(std::move(path)), text_(kBufferSize) {
  if (gzip_) raw_.resize(kBufferSize);
}

LineReader::~LineReader() {
  if (zs_ready_) inflateEnd(&zs_);
}

std::expected<size_t, GeneralError> LineReader::read_raw(uint8_t* out, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_.get(), out, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return std::unexpected(GeneralError(IoError::from_errno(errno, path_)));
  }
}

std::expected<void, GeneralError> LineReader::start_inflate() {
  if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK)
    return std::unexpected(GeneralError("cannot start gzip decoder"));
  zs_ready_ = true;
  return {};
}

std::expected<void, GeneralError> LineReader::detect_gzip() {
  // A pipe may hand over fewer bytes than the magic: read on until there are
  // two or the input ends.
  size_t got = 0;
  while (got < 2) {
    auto more = read_raw(text_.data() + got, text_.size() - got);
    if (!more) return std::unexpected(more.error());
    if (*more == 0) break;
    got += *more;
  }
  if (got < 2 || text_[0] != 0x1F || text_[1] != 0x8B) {
    // Plain text: the bytes read are the first ones of the text.
    text_pos_ = 0;
    text_end_ = got;
    return {};
  }
  gzip_ = true;
  raw_.resize(kBufferSize);
  // The bytes move to `raw_` because inflate writes its output over `text_`. Both buffers hold
  // kBufferSize bytes, so they fit.
  std::memcpy(raw_.data(), text_.data(), got);
  if (auto started = start_inflate(); !started) return started;
  zs_.next_in = raw_.data();
  zs_.avail_in = static_cast<uInt>(got);
  return {};
}

std::expected<size_t, GeneralError> LineReader::inflate_some() {
  if (!zs_ready_) {
    if (auto started = start_inflate(); !started) return std::unexpected(started.error());
  }
  zs_.next_out = text_.data();
  zs_.avail_out = static_cast<uInt>(text_.size());
  // Goes round until at least one byte is decoded, since next_piece takes 0 as the end of the
  // input. A member's header alone, or an empty member, yields nothing.
  while (zs_.avail_out == text_.size()) {
    if (zs_.avail_in == 0 && !raw_eof_) {
      auto got = read_raw(raw_.data(), raw_.size());
      if (!got) return std::unexpected(got.error());
      if (*got == 0) raw_eof_ = true;
      zs_.next_in = raw_.data();
      zs_.avail_in = static_cast<uInt>(*got);
    }
    if (member_ended_) {
      // Another member follows only when bytes remain after the last one.
      if (zs_.avail_in == 0 && raw_eof_) return 0;
      if (zs_.avail_in == 0) continue;
      inflateReset(&zs_);
      member_ended_ = false;
    }
    // The input ended inside a member; an end between members has already returned 0 above.
    if (zs_.avail_in == 0 && raw_eof_) return std::unexpected(GeneralError("unexpected end of gzip stream"));
    int rc = inflate(&zs_, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      // Kept across calls, because only a later read may show whether another member follows.
      member_ended_ = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return std::unexpected(GeneralError(zs_.msg ? std::string("corrupt gzip stream: ") + zs_.msg
                                                  : std::string("corrupt gzip stream")));
    }
  }
  return text_.size() - zs_.avail_out;
}

std::expected<size_t, GeneralError> LineReader::fill() {
  // Emptied first, so that a failed refill leaves no old bytes to hand out again.
  text_pos_ = 0;
  text_end_ = 0;
  auto got = gzip_ ? inflate_some() : read_raw(text_.data(), text_.size());
  if (!got) return got;
  text_end_ = *got;
  return got;
}

std::expected<std::string_view, GeneralError> LineReader::next_piece() {
  if (text_pos_ == text_end_) {
    auto got = fill();
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return std::string_view();
  }
  const auto* begin = reinterpret_cast<const char*>(text_.data()) + text_pos_;
  const size_t avail = text_end_ - text_pos_;
  const void* nl = std::memchr(begin, '\n', avail);
  // "ab\ncd" gives "ab\n" and then "cd". Counting the line feed makes a blank line one byte long,
  // distinct from the empty view that marks the end.
  const size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - begin) + 1 : avail;
  text_pos_ += take;
  return std::string_view(begin, take);
}

std::expected<LineReader::Line, GeneralError> LineReader::next_line(std::string& line, size_t max_bytes) {
  line.clear();
  for (;;) {
    auto piece = next_piece();
    if (!piece) return std::unexpected(piece.error());
    if (piece->empty()) {
      if (line.empty()) return Line::End;
      // A last line without a line feed still counts as a line; a carriage return at its end is
      // kept and counted.
      return line.size() > max_bytes ? Line::TooLong : Line::Read;
    }
    const bool ends = piece->ends_with('\n');
    if (ends) piece->remove_suffix(1);
    // One byte more is let in for a carriage return the line feed may follow.
    if (line.size() + piece->size() > max_bytes + 1) return Line::TooLong;
    line.append(*piece);
    if (ends) {
      if (line.ends_with('\r')) line.pop_back();
      // With `max_bytes` 4, "abcd\r\n" passes the test above with 5 bytes and is cut to 4 here,
      // while "abcde\n" passes it too but stays at 5 and is TooLong.
      return line.size() > max_bytes ? Line::TooLong : Line::Read;
    }
  }
}

}  // namespace marrowfin
