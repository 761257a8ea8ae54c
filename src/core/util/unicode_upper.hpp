// Unicode full upper-casing of UTF-8 text (special casing included, so the
// length can change: "ß" becomes "SS", "ﬅ" becomes "ST").
#pragma once

#include <string>
#include <string_view>

namespace marrowfin::utf8 {

// The upper-case form of valid UTF-8 text, as Python's str.upper() gives it.
std::string to_upper(std::string_view text);

// In place; ASCII-only text needs no second buffer.
void to_upper_in_place(std::string& text);

}  // namespace marrowfin::utf8
