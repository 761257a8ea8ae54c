#include "core/pod5/sidecar/json_sax.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace marrowfin {

namespace {

// "at line L, column C" of the byte at `offset` (both counted from 1, the
// column in bytes).
std::string location(std::string_view text, size_t offset) {
  const std::string_view before = text.substr(0, offset);
  const size_t line_start = before.rfind('\n');
  const size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  const size_t column = line_start == std::string_view::npos ? offset + 1 : offset - line_start;
  return fmt::format("at line {}, column {}", line, column);
}

// What stopped the reader after `bytes_read` bytes, and where.
std::string syntax_error(std::string_view text, size_t bytes_read) {
  if (bytes_read == 0 || bytes_read > text.size())
    return fmt::format("the JSON text ends early {}", location(text, text.size()));
  const size_t at = bytes_read - 1;
  const auto byte = static_cast<unsigned char>(text[at]);
  if (byte >= 0x20 && byte < 0x7F)
    return fmt::format("unexpected character '{}' {}", static_cast<char>(byte), location(text, at));
  return fmt::format("unexpected byte 0x{:02X} {}", byte, location(text, at));
}

}  // namespace

std::expected<void, std::string> parse_json_strict(std::string_view text, JsonSax& sax) {
  // nlohmann skips a leading UTF-8 byte order mark on its own; JSON text
  // exchanged between programs must not start with one.
  if (text.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(fmt::format("unexpected byte order mark {}", location(text, 0)));
  // nlohmann takes a NUL byte for the end of the input and would accept
  // whatever follows; no JSON text holds one, not even inside a string.
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos)
    return std::unexpected(syntax_error(text, nul + 1));
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json,
                                      /*strict=*/true, /*ignore_comments=*/false);
  if (ok) return {};
  if (!sax.error().empty()) return std::unexpected(sax.error());
  return std::unexpected(syntax_error(text, sax.stopped_after()));
}

const char* json_kind_name(JsonSax::Kind kind) {
  switch (kind) {
    case JsonSax::Kind::Null: return "null";
    case JsonSax::Kind::Bool: return "a boolean";
    case JsonSax::Kind::Integer: return "a negative integer";
    case JsonSax::Kind::Unsigned: return "an integer";
    case JsonSax::Kind::Float: return "a floating-point number";
    case JsonSax::Kind::String: return "a string";
    case JsonSax::Kind::Binary: return "binary data";
  }
  return "a value";
}

}  // namespace marrowfin
