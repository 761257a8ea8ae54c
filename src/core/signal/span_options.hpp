// The option values shared by span_statistics and span_statistics_batch.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/signal/span_stats.hpp"
#include "core/util/general_error.hpp"

namespace marrowfin {

// `text` in double quotes, with double quotes, backslashes and control
// characters escaped by backslash sequences.
std::string quoted_value(std::string_view text);

// Settings from the user's options: `bounds` "skip" or "clamp", then
// `median_convention` "select" or "sort", compared exactly, then a
// `mad_floor` that is not below 0 (NaN passes: it only centres). A `fill` of
// nullopt means NaN.
GeneralResult<SpanStatsSettings> parse_span_stats_options(std::optional<float> mad_floor, std::optional<float> fill,
                                                          std::string_view bounds,
                                                          std::string_view median_convention);

}  // namespace marrowfin
