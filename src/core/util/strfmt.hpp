// A small "{}"-placeholder formatter (gcc 12's libstdc++ has no <format>).
#pragma once

#include <charconv>
#include <concepts>
#include <string>
#include <string_view>

namespace marrowfin {
namespace detail {

inline void append_text(std::string& out, std::string_view s) { out.append(s); }
inline void append_text(std::string& out, const std::string& s) { out.append(s); }
inline void append_text(std::string& out, const char* s) { out.append(s); }
inline void append_text(std::string& out, char c) { out.push_back(c); }
// Leaves out char and bool, which have overloads of their own: 'a' is written as the letter and
// true as a word, not as numbers.
template <std::integral T>
requires(!std::same_as<T, char> && !std::same_as<T, bool>) void append_text(std::string& out, T v) {
  // Holds the longest 64-bit value, the 20 characters of -9223372036854775808, so the error code
  // in r is not looked at.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
inline void append_text(std::string& out, bool v) { out.append(v ? "true" : "false"); }
inline void append_text(std::string& out, double v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Copies `fmt` up to the next "{}" (with "{{" and "}}" as escapes); returns
// the rest after the placeholder, or an empty view when there is none.
inline std::string_view copy_until_placeholder(std::string& out, std::string_view& fmt, bool& found) {
  found = false;
  size_t i = 0;
  while (i < fmt.size()) {
    char c = fmt[i];
    if (c == '{' && i + 1 < fmt.size() && fmt[i + 1] == '{') {
      out.push_back('{');
      i += 2;
    } else if (c == '}' && i + 1 < fmt.size() && fmt[i + 1] == '}') {
      out.push_back('}');
      i += 2;
    } else if (c == '{' && i + 1 < fmt.size() && fmt[i + 1] == '}') {
      found = true;
      return fmt.substr(i + 2);
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return {};
}

}  // namespace detail

// Each argument in turn copies text up to the next placeholder and leaves the rest in fmt:
// "{{{}}}" with 5 gives "{", "5", then "}". Without a placeholder fmt becomes empty, so surplus
// arguments add nothing.
template <class... Args>
std::string strfmt(std::string_view fmt, const Args&... args) {
  std::string out;
  out.reserve(fmt.size() + 16 * sizeof...(args));
  auto one = [&](const auto& arg) {
    bool found;
    fmt = detail::copy_until_placeholder(out, fmt, found);
    if (found) detail::append_text(out, arg);
  };
  (one(args), ...);
  // Copies what follows the last argument. A placeholder to spare ends the text: "a{}b{}c" with 1
  // gives "a1b".
  bool found;
  detail::copy_until_placeholder(out, fmt, found);
  return out;
}

}  // namespace marrowfin
