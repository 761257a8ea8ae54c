// Strict parsing of a decimal floating-point field.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace marrowfin {

// Parses the whole of `text` as a single-precision float: an optional sign,
// digits with an optional point (".5" and "5." count, "." does not), an
// optional exponent, or "inf", "infinity", "nan" in any case. No blanks, no
// hexadecimal, no "nan(...)". Correctly rounded; too large gives ±inf, too
// small ±0. The error is "empty field" or "not a decimal number".
std::expected<float, std::string> parse_f32(std::string_view text);
// The same grammar and rules in double precision.
std::expected<double, std::string> parse_f64(std::string_view text);

}  // namespace marrowfin
