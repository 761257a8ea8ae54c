/*
 * Turns a text field into a float or a double. One template serves both widths: it strips the
 * sign, settles the infinity and NaN words, walks the characters to check the grammar, and only
 * then lets from_chars compute the value. The walk also gathers the number's rough size, which is
 * needed when from_chars reports a result out of range.
 */
#include "core/util/float_text.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace marrowfin {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

std::unexpected<std::string> invalid() { return std::unexpected<std::string>("not a decimal number"); }

template <class Float>
std::expected<Float, std::string> parse_float(std::string_view text) {
  if (text.empty()) return std::unexpected<std::string>("empty field");
  bool negative = false;
  std::string_view body = text;
  // from_chars takes no plus sign, so the sign is removed here. A second one, as in "+-1", then
  // fails for want of a digit.
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity"))
    return negative ? -std::numeric_limits<Float>::infinity() : std::numeric_limits<Float>::infinity();
  if (equals_ignoring_case(body, "nan"))
    return negative ? -std::numeric_limits<Float>::quiet_NaN() : std::numeric_limits<Float>::quiet_NaN();

  // Check the decimal grammar ourselves; from_chars alone would stop early
  // on "1e" or "0x1" and take "nan(...)".
  size_t i = 0, mantissa_digits = 0;
  // The decimal exponent of the leading nonzero digit, for telling overflow
  // from underflow (saturated far beyond any float's range).
  constexpr long kFar = 1'000'000;
  long magnitude = 0;
  bool seen_nonzero = false;
  for (; i < body.size() && is_digit(body[i]); ++i, ++mantissa_digits) {
    if (seen_nonzero)
      magnitude = std::min(magnitude + 1, kFar);
    else if (body[i] != '0')
      seen_nonzero = true;
  }
  if (i < body.size() && body[i] == '.') {
    for (++i; i < body.size() && is_digit(body[i]); ++i, ++mantissa_digits) {
      if (!seen_nonzero) {
        // Each zero right after the point, and the first nonzero digit, lower it by one: "0.05"
        // ends at -2, while "250" reaches 2 in the loop above.
        magnitude = std::max(magnitude - 1, -kFar);
        seen_nonzero = body[i] != '0';
      }
    }
  }
  if (mantissa_digits == 0) return invalid();
  long exponent = 0;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) exp_negative = body[i++] == '-';
    const size_t first = i;
    // Clamped at each digit, so that a long run of exponent digits cannot overflow the long.
    for (; i < body.size() && is_digit(body[i]); ++i) exponent = std::min(exponent * 10 + (body[i] - '0'), kFar);
    if (i == first) return invalid();
    if (exp_negative) exponent = -exponent;
  }
  if (i != body.size()) return invalid();

  Float value = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (end != body.data() + body.size()) return invalid();
  if (ec == std::errc::result_out_of_range) {
    // As a double, "1e400" gives 0 + 400 and becomes infinity, while "0.01e-400" gives -2 - 400
    // and becomes zero. The sign is enough to tell, because numbers near 1 are not out of range.
    const bool overflow = seen_nonzero && magnitude + exponent > 0;
    value = overflow ? std::numeric_limits<Float>::infinity() : Float{0};
  } else if (ec != std::errc()) {
    return invalid();
  }
  // Applied last, so that "-0" and a negative underflow both give -0.
  return negative ? -value : value;
}

}  // namespace

// Read directly as a float, since going through double could round twice.
std::expected<float, std::string> parse_f32(std::string_view text) { return parse_float<float>(text); }

std::expected<double, std::string> parse_f64(std::string_view text) { return parse_float<double>(text); }

}  // namespace marrowfin
