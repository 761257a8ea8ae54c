// Text shown quoted in messages, with quotes, backslashes and control
// characters escaped.
#pragma once

#include <string>
#include <string_view>

namespace marrowfin {

// Appends `text` in double quotes: \" \\ \0 \t \r \n, and \u{hex} for the
// other C0 and C1 control characters and DEL; everything else as it is.
void append_quoted(std::string& out, std::string_view text);

inline std::string quoted(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

}  // namespace marrowfin
