#include "core/util/env.hpp"

#include <cstdlib>
#include <string>

#include "core/util/utf8.hpp"

namespace marrowfin {

std::optional<std::string_view> env_value(const char* name) {
  // getenv is safe against concurrent getenv; Python's os.environ writes go
  // through putenv on the thread holding the interpreter lock, which is the
  // thread that calls us.
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string_view(v);
}

bool parse_bool_setting(std::optional<std::string_view> value) {
  if (!value || !utf8::valid(*value)) return false;
  std::string t(utf8::trim(*value));
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return t == "1" || t == "on" || t == "yes" || t == "true";
}

// Digits alone: a value with a sign, a space or any other character in it
// counts as unset.
std::optional<uint64_t> parse_u64_setting(std::optional<std::string_view> value) {
  if (!value || value->empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

}  // namespace marrowfin
