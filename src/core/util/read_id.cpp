/*
 * Converts read ids between their 16 bytes and their text forms. Parsing picks the form by length
 * alone, strips any wrapper, and hands the digits to one table-driven hex decoder. Writing
 * produces the hyphenated form, which parsing accepts back.
 */
#include "core/util/read_id.hpp"

#include <array>
#include <cstdint>

namespace marrowfin {
namespace {

// Each byte's value as a hex digit, or -1.
constexpr std::array<int8_t, 256> kHexValue = [] {
  std::array<int8_t, 256> t{};
  // Zero is a valid digit value, so bytes that are not digits need a marker of their own.
  t.fill(-1);
  for (int c = 0; c < 10; ++c) t['0' + c] = static_cast<int8_t>(c);
  for (int c = 0; c < 6; ++c) t['a' + c] = t['A' + c] = static_cast<int8_t>(10 + c);
  return t;
}();

// Decodes 2 * n hex digits at `digits` into n bytes at `out`; false if any
// is not a hex digit (`out` is then partly written).
bool parse_hex(const char* digits, size_t n, uint8_t* out) {
  int invalid = 0;
  for (size_t i = 0; i < n; ++i) {
    int hi = kHexValue[static_cast<uint8_t>(digits[2 * i])];
    int lo = kHexValue[static_cast<uint8_t>(digits[2 * i + 1])];
    // Valid digits are 0 to 15 and leave the sign bit clear, while -1 sets it for good, so one
    // test after the loop covers all digits.
    invalid |= hi | lo;  // negative once any digit is not hex
    out[i] = static_cast<uint8_t>((hi & 0xF) << 4 | (lo & 0xF));
  }
  return invalid >= 0;
}

bool parse_plain(std::string_view digits, ReadId& out) {
  return digits.size() == 32 && parse_hex(digits.data(), 16, out.bytes.data());
}

// 8-4-4-4-12 digits with hyphens between the groups, decoded group by group.
bool parse_hyphenated(std::string_view text, ReadId& out) {
  if (text.size() != 36) return false;
  if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return false;
  const char* p = text.data();
  uint8_t* b = out.bytes.data();
  // The text offsets skip the hyphens at 8, 13, 18 and 23; the groups fill 4 + 2 + 2 + 2 + 6 = 16
  // bytes.
  return parse_hex(p, 4, b) && parse_hex(p + 9, 2, b + 4) && parse_hex(p + 14, 2, b + 6) &&
         parse_hex(p + 19, 2, b + 8) && parse_hex(p + 24, 6, b + 10);
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// Writes 32 digits and 4 hyphens with no terminating null, so `out` needs room for exactly 36
// characters.
void ReadId::write_text(char* out) const {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t pos = 0;
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out[pos++] = '-';
    out[pos++] = kHex[bytes[i] >> 4];
    out[pos++] = kHex[bytes[i] & 0xF];
  }
}

std::string ReadId::to_string() const {
  std::string s(36, '\0');
  write_text(s.data());
  return s;
}

std::optional<ReadId> ReadId::from_text(std::string_view text) {
  ReadId id;
  bool ok = false;
  switch (text.size()) {
    case 32:
      ok = parse_plain(text, id);
      break;
    case 36:
      ok = parse_hyphenated(text, id);
      break;
    case 38:
      ok = text.front() == '{' && text.back() == '}' && parse_hyphenated(text.substr(1, 36), id);
      break;
    case 45:
      // The prefix takes 9 characters and leaves the 36 of the hyphenated form.
      ok = iequals_ascii(text.substr(0, 9), "urn:uuid:") && parse_hyphenated(text.substr(9), id);
      break;
    default:
      break;
  }
  // A failed parse may have filled part of `id`, so it is dropped here and never reaches the
  // caller.
  if (!ok) return std::nullopt;
  return id;
}

}  // namespace marrowfin
