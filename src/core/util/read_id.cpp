#include "core/util/read_id.hpp"

namespace marrowfin {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool parse_plain(std::string_view digits, ReadId& out) {
  if (digits.size() != 32) return false;
  for (size_t i = 0; i < 16; ++i) {
    int hi = hex_value(digits[2 * i]);
    int lo = hex_value(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

bool parse_hyphenated(std::string_view text, ReadId& out) {
  if (text.size() != 36) return false;
  char digits[32];
  size_t n = 0;
  for (size_t i = 0; i < 36; ++i) {
    bool hyphen_slot = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_slot) {
      if (text[i] != '-') return false;
    } else {
      digits[n++] = text[i];
    }
  }
  return parse_plain(std::string_view(digits, 32), out);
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
      ok = iequals_ascii(text.substr(0, 9), "urn:uuid:") && parse_hyphenated(text.substr(9), id);
      break;
    default:
      break;
  }
  if (!ok) return std::nullopt;
  return id;
}

}  // namespace marrowfin
