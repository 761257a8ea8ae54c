// Span statistics over one read, and over many reads laid out flat in shared
// arrays (one task per read on the worker pool).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/signal/span_stats.hpp"
#include "core/util/general_error.hpp"

namespace marrowfin {

// Which optional columns are wanted.
struct SpanColumnRequest {
  bool median = false, range = false, skew = false, kurtosis = false;
};

// Output columns allocated once, zeroed: dwell, mean, sd, and each requested
// optional column.
struct SpanColumns {
  std::vector<float> dwell, mean, sd;
  std::optional<std::vector<float>> median, range, skew, kurtosis;

  static SpanColumns allocate(size_t count, const SpanColumnRequest& request);
  // Entries [first, first + count) of every present column.
  SpanOutputs slice(size_t first, size_t count);
};

// One read: every span of `spans` (start, end pairs) over `signal`.
SpanColumns span_statistics(std::span<const float> signal, std::span<const int64_t> spans,
                            const SpanStatsSettings& settings, const SpanColumnRequest& request);

// Checks the flat layout: `read_offsets` non-empty, `spans_per_read` > 0,
// `span_rows` == n_reads * spans_per_read (exact product), offsets
// non-decreasing from 0 up to `signal_length` (a refusal quotes the first
// offset at fault). Returns n_reads.
GeneralResult<size_t> check_batch_layout(size_t signal_length, std::span<const int64_t> read_offsets,
                                         size_t span_rows, uint64_t spans_per_read);

// Read i owns samples read_offsets[i] .. read_offsets[i + 1] and span rows
// i * spans_per_read .. (i + 1) * spans_per_read, relative to its first
// sample. The layout must have passed check_batch_layout. Reads run in
// parallel; results do not depend on how the pool splits them.
SpanColumns span_statistics_batch(std::span<const float> signal, std::span<const int64_t> read_offsets,
                                  std::span<const int64_t> spans, size_t spans_per_read,
                                  const SpanStatsSettings& settings, const SpanColumnRequest& request);

}  // namespace marrowfin
