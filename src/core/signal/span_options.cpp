/*
 * Turns option text and numbers into a SpanStatsSettings, or into an error that names the first
 * bad option. Rejected text goes through quoted_value, so stray control characters show up visibly
 * in the message.
 */
#include "core/signal/span_options.hpp"

#include <fmt/format.h>

namespace marrowfin {

std::string quoted_value(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Compared unsigned, because where char is signed the bytes from 0x80 up would be negative and
    // pass for control characters; as it is, UTF-8 text comes through unchanged.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (u < 0x20 || u == 0x7f)
          out += fmt::format("\\u{{{:x}}}", u);
        else
          out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

GeneralResult<SpanStatsSettings> parse_span_stats_options(std::optional<float> mad_floor, std::optional<float> fill,
                                                          std::string_view bounds,
                                                          std::string_view median_convention) {
  SpanStatsSettings settings;
  // Without a floor the kernel uses the samples as they are, unnormalised.
  settings.mad_floor = mad_floor;
  if (fill) settings.fill = {SpanFill::Kind::Value, *fill};
  // For a span of -5 to 10, "clamp" measures 0 to 10, while "skip" leaves its row at the fill
  // value.
  if (bounds == "skip" || bounds == "clamp")
    settings.clamp = bounds == "clamp";
  else
    return std::unexpected(GeneralError(fmt::format("bounds must be 'skip' or 'clamp', got {}", quoted_value(bounds))));
  if (median_convention == "select" || median_convention == "sort")
    settings.sort_median = median_convention == "sort";
  else
    return std::unexpected(GeneralError(
        fmt::format("median_convention must be 'select' or 'sort', got {}", quoted_value(median_convention))));
  // A floor below 0 lets a flat read's MAD of 0 through as its scale, and
  // every mean becomes NaN. A NaN floor is let through: it only centres.
  if (mad_floor && *mad_floor < 0.0f)
    return std::unexpected(
        GeneralError(fmt::format("mad_floor is {}; it must be 0 or more, or None", *mad_floor)));
  return settings;
}

}  // namespace marrowfin
