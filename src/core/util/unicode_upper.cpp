/*
 * Upper-cases UTF-8 text through a sorted table that maps a code point to a run of bytes in a
 * shared pool. Pure ASCII text is changed where it stands; other text is rebuilt in a second
 * string, because a replacement may differ in length from the original. Each non-ASCII sequence is
 * measured, decoded, looked up, and then replaced or copied unchanged.
 */
#include "core/util/unicode_upper.hpp"

#include <algorithm>
#include <cstdint>

namespace marrowfin::utf8 {
namespace {

struct UpperEntry {
  uint32_t code_point;
  uint16_t offset;  // into kUpperPool
  uint8_t length;   // bytes of UTF-8
};

#include "core/util/unicode_upper_table.inc"

bool is_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

void ascii_upper(std::string& text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
}

// Length of the valid UTF-8 sequence starting with lead byte `c`.
size_t sequence_length(unsigned char c) {
  // Looks at the lead byte alone and relies on valid input: a continuation byte would count as a
  // lead of two.
  if (c < 0x80) return 1;
  if (c < 0xE0) return 2;
  if (c < 0xF0) return 3;
  return 4;
}

uint32_t decode(const unsigned char* p, size_t n) {
  switch (n) {
    case 1:
      return p[0];
    case 2:
      // The lead byte gives the high bits and each later byte six more: C3 9F is 3 << 6 | 1F,
      // U+00DF.
      return (uint32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    case 3:
      return (uint32_t(p[0] & 0x0F) << 12) | (uint32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    default:
      return (uint32_t(p[0] & 0x07) << 18) | (uint32_t(p[1] & 0x3F) << 12) | (uint32_t(p[2] & 0x3F) << 6) |
             (p[3] & 0x3F);
  }
}

}  // namespace

std::string to_upper(std::string_view text) {
  std::string out(text);
  to_upper_in_place(out);
  return out;
}

void to_upper_in_place(std::string& text) {
  if (is_ascii(text)) {
    ascii_upper(text);
    return;
  }
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0, n = text.size();
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c));
      ++i;
      continue;
    }
    // The input is valid UTF-8; clamp anyway so a bad caller cannot read past the end.
    size_t len = std::min(sequence_length(c), n - i);
    uint32_t cp = decode(p + i, len);
    // The binary search needs the entries in ascending order of code_point.
    auto it = std::lower_bound(std::begin(kUpperEntries), std::end(kUpperEntries), cp,
                               [](const UpperEntry& e, uint32_t v) { return e.code_point < v; });
    if (it != std::end(kUpperEntries) && it->code_point == cp)
      out.append(reinterpret_cast<const char*>(kUpperPool) + it->offset, it->length);
    else
      out.append(text, i, len);
    // Advances by the length read, not by the length written.
    i += len;
  }
  text = std::move(out);
}

}  // namespace marrowfin::utf8
