#include "core/pod5/sidecar/design_text.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace marrowfin {

Result<std::string> design_json(const Design& design) {
  try {
    // ordered_json keeps the members in insertion order (plain json would
    // sort them and put rows before value_columns).
    nlohmann::ordered_json json;
    json["key_columns"] = design.key_columns;
    json["value_columns"] = design.value_columns;
    json["rows"] = design.rows;
    // Compact, ensure_ascii off: the escaping the format asks for. Invalid
    // UTF-8 throws.
    return json.dump();
  } catch (const nlohmann::ordered_json::exception& e) {
    return fail(err::Parse{fmt::format("design serialization failed: {}", e.what())});
  }
}

}  // namespace marrowfin
