/*
 * Builds the quoted form in one pass over the bytes, appending to whatever the output already
 * holds; bytes that need no escape, including other UTF-8 sequences, are copied unchanged.
 */
#include "core/util/quote.hpp"

namespace marrowfin {

void append_quoted(std::string& out, std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  auto escape_code = [&](unsigned code) {
    out += "\\u{";
    if (code >= 16) out += hex[code >> 4];
    out += hex[code & 15];
    out += '}';
  };
  out += '"';
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\0':
        out += "\\0";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      escape_code(c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      escape_code(static_cast<unsigned char>(text[++i]));  // a C1 control character
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

}  // namespace marrowfin
