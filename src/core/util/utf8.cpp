/*
 * Checks, repairs and splits UTF-8 text, with one strict validator under nearly all of it. The
 * validator gives the width of the sequence at an index, or 0 and the length of the bad prefix;
 * the error report and the replacement both walk the bytes by these results. Trimming and
 * splitting also decode each sequence to test it for white space, and return views into the
 * caller's text, which must outlive them.
 */
#include "core/util/utf8.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace marrowfin::utf8 {
namespace {

// Length of the valid sequence at `i`, or 0 with `error_len` set to the
// number of bytes that make up the invalid prefix (0 = the input ended early).
size_t valid_sequence(std::string_view s, size_t i, size_t& error_len) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  size_t n = s.size();
  uint8_t b0 = p[i];
  if (b0 < 0x80) return 1;
  size_t width;
  // The range allowed for the second byte; later bytes may be anything from 80 to BF.
  uint8_t lo = 0x80, hi = 0xBF;
  // C0 and C1 are refused as leads, since they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    // E0 followed by less than A0 would be overlong, and ED followed by more than 9F would be a
    // surrogate (U+D800 to U+DFFF).
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    // F0 followed by less than 90 would be overlong, and F4 followed by more than 8F would pass
    // U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    error_len = 1;
    return 0;
  }
  for (size_t k = 1; k < width; ++k) {
    // Reached only when the bytes so far fit: E2 82 at the end of the input is incomplete (0),
    // while E2 28 is invalid after 1 byte.
    if (i + k >= n) {
      error_len = 0;
      return 0;
    }
    uint8_t b = p[i + k];
    uint8_t min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) {
      error_len = k;
      return 0;
    }
  }
  return width;
}

// Does no checks of its own, so width must fit the bytes at i. E2 82 AC with width 3 gives U+20AC.
uint32_t decode_at(std::string_view s, size_t i, size_t width) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data()) + i;
  switch (width) {
    case 1:
      return p[0];
    case 2:
      return (p[0] & 0x1Fu) << 6 | (p[1] & 0x3Fu);
    case 3:
      return (p[0] & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
    default:
      return (p[0] & 0x07u) << 18 | (p[1] & 0x3Fu) << 12 | (p[2] & 0x3Fu) << 6 | (p[3] & 0x3Fu);
  }
}

bool is_white_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::optional<std::string> first_error(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    size_t error_len = 0;
    size_t w = valid_sequence(bytes, i, error_len);
    if (w == 0) {
      if (error_len == 0) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", error_len, i);
    }
    i += w;
  }
  return std::nullopt;
}

std::string replace_invalid(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t error_len = 0;
    size_t w = valid_sequence(bytes, i, error_len);
    if (w) {
      out.append(bytes.substr(i, w));
      i += w;
    } else {
      out += "\xEF\xBF\xBD";
      // An incomplete sequence at the end is one replacement; otherwise skip
      // the maximal invalid prefix (at least one byte).
      i += error_len == 0 ? bytes.size() - i : error_len;
    }
  }
  return out;
}

std::string_view trim(std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end) {
    size_t e = 0;
    size_t w = valid_sequence(text, begin, e);
    if (w == 0 || !is_white_space(decode_at(text, begin, w))) break;
    begin += w;
  }
  while (end > begin) {
    // Step back to the start of the last code point.
    size_t start = end - 1;
    while (start > begin && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    size_t e = 0;
    size_t w = valid_sequence(text, start, e);
    // The sequence must fill everything up to end; otherwise stray continuation bytes follow it,
    // and trimming stops.
    if (w != end - start || !is_white_space(decode_at(text, start, w))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> out;
  // piece is the start of the current piece and has meaning only while in_piece is true.
  size_t i = 0, piece = 0;
  bool in_piece = false;
  while (i < text.size()) {
    size_t e = 0;
    size_t w = valid_sequence(text, i, e);
    if (w == 0) w = 1;  // not reached for valid text; keeps the walk moving
    const bool space = is_white_space(decode_at(text, i, w));
    if (space && in_piece) out.push_back(text.substr(piece, i - piece));
    if (!space && !in_piece) piece = i;
    in_piece = !space;
    i += w;
  }
  // A piece that runs to the end of the text has no white space after it to close it.
  if (in_piece) out.push_back(text.substr(piece));
  return out;
}

size_t code_point_count(std::string_view text) {
  size_t n = 0;
  // Counts the bytes that are not continuation bytes (binary 10xxxxxx), one for each code point:
  // C3 A9 adds 1.
  for (char c : text) n += (static_cast<uint8_t>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace marrowfin::utf8
