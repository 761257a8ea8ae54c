#include "core/pod5/sidecar/json_sax.hpp"

namespace marrowfin {

std::expected<void, std::string> parse_json_strict(std::string_view text, JsonSax& sax) {
  // nlohmann skips a leading UTF-8 byte order mark on its own; JSON text
  // exchanged between programs must not start with one.
  if (text.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(std::string("unexpected byte order mark at line 1 column 1"));
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json,
                                      /*strict=*/true, /*ignore_comments=*/false);
  if (ok) return {};
  return std::unexpected(sax.error().empty() ? std::string("invalid JSON") : sax.error());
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
