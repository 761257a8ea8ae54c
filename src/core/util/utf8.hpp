// UTF-8 validation, replacement of invalid sequences and Unicode white-space trimming.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marrowfin::utf8 {

// Describes the first invalid sequence ("invalid utf-8 sequence of 1 bytes
// from index 3", "incomplete utf-8 byte sequence from index 5"), or nothing
// when the bytes are valid UTF-8.
std::optional<std::string> first_error(std::string_view bytes);

inline bool valid(std::string_view bytes) { return !first_error(bytes).has_value(); }

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string replace_invalid(std::string_view bytes);

// Removes leading and trailing Unicode white space from valid UTF-8.
std::string_view trim(std::string_view text);

// The pieces of valid UTF-8 text between runs of Unicode white space (none
// empty).
std::vector<std::string_view> split_white_space(std::string_view text);

// The number of code points of valid UTF-8 text.
size_t code_point_count(std::string_view text);

}  // namespace marrowfin::utf8
