/*
 * Lays out storage for span statistics and hands slices of it to span_statistics_kernel, which
 * does the arithmetic. A single read is one kernel call over the whole of the columns. A batch
 * cuts the signal, the spans and the columns into one window per read and runs the kernel on each
 * from the pool. The batch path does no bounds checks of its own, so check_batch_layout has to
 * accept the same arrays first.
 */
#include "core/signal/span_batch.hpp"

#include <fmt/format.h>

#include "core/util/parallel.hpp"

namespace marrowfin {

SpanColumns SpanColumns::allocate(size_t count, const SpanColumnRequest& request) {
  SpanColumns c;
  c.dwell.resize(count);
  c.mean.resize(count);
  c.sd.resize(count);
  // A column left as nullopt stays absent in slice, and the kernel then skips the work for that
  // statistic.
  if (request.median) c.median.emplace(count);
  if (request.range) c.range.emplace(count);
  if (request.skew) c.skew.emplace(count);
  if (request.kurtosis) c.kurtosis.emplace(count);
  return c;
}

// The result views this object's own vectors, so it must not outlive them. The initialiser is
// positional and has to follow the field order of SpanOutputs.
SpanOutputs SpanColumns::slice(size_t first, size_t count) {
  auto part = [&](std::vector<float>& v) { return std::span<float>(v).subspan(first, count); };
  auto optional_part = [&](std::optional<std::vector<float>>& v) -> std::optional<std::span<float>> {
    if (!v) return std::nullopt;
    return part(*v);
  };
  return {part(dwell),          part(mean),        part(sd),
          optional_part(median), optional_part(range), optional_part(skew),
          optional_part(kurtosis)};
}

SpanColumns span_statistics(std::span<const float> signal, std::span<const int64_t> spans,
                            const SpanStatsSettings& settings, const SpanColumnRequest& request) {
  // Halving rounds down as the kernel does, so a trailing unpaired value is ignored: 5 values give
  // 2 rows.
  const size_t rows = spans.size() / 2;
  SpanColumns columns = SpanColumns::allocate(rows, request);
  SpanScratch scratch;
  span_statistics_kernel(signal, spans, settings, scratch, columns.slice(0, rows));
  return columns;
}

GeneralResult<size_t> check_batch_layout(size_t signal_length, std::span<const int64_t> read_offsets,
                                         size_t span_rows, uint64_t spans_per_read) {
  // Must come before the subtraction below, which would wrap on an empty list.
  if (read_offsets.empty()) return std::unexpected(GeneralError("read_offsets must not be empty"));
  if (spans_per_read == 0) return std::unexpected(GeneralError("spans_per_read must be > 0"));
  const size_t n_reads = read_offsets.size() - 1;
  // Exact in 128 bits: a wrapped product must not pass for the row count.
  const unsigned __int128 expected = static_cast<unsigned __int128>(n_reads) * spans_per_read;
  if (expected != span_rows)
    return std::unexpected(GeneralError(
        fmt::format("spans has {} rows, expected n_reads * spans_per_read = {}", span_rows, expected)));
  const auto length = static_cast<int64_t>(signal_length);
  auto refuse = [](std::string got) {
    return std::unexpected(GeneralError("read_offsets must be non-decreasing and within signal, got " + got));
  };
  // With offsets 0, 50, 40 and 100 samples, i = 1 refuses read_offsets[2] = 40 after 50.
  for (size_t i = 0; i < n_reads; ++i) {
    const int64_t start = read_offsets[i], end = read_offsets[i + 1];
    if (start < 0) return refuse(fmt::format("read_offsets[{}] = {}", i, start));
    if (end < start) return refuse(fmt::format("read_offsets[{}] = {} after {}", i + 1, end, start));
    if (end > length)
      return refuse(fmt::format("read_offsets[{}] = {} past the signal's {} samples", i + 1, end, length));
  }
  return n_reads;
}

SpanColumns span_statistics_batch(std::span<const float> signal, std::span<const int64_t> read_offsets,
                                  std::span<const int64_t> spans, size_t spans_per_read,
                                  const SpanStatsSettings& settings, const SpanColumnRequest& request) {
  const size_t n_reads = read_offsets.empty() ? 0 : read_offsets.size() - 1;
  SpanColumns columns = SpanColumns::allocate(n_reads * spans_per_read, request);
  // One scratch per pool thread for the length of the call: results do not
  // depend on a scratch's history, and fresh multi-megabyte buffers per read
  // would have every thread page-faulting instead of computing.
  parallel_for_index_with_scratch<SpanScratch>(n_reads, [&](size_t i, SpanScratch& scratch) {
    const auto start = static_cast<size_t>(read_offsets[i]);
    const auto end = static_cast<size_t>(read_offsets[i + 1]);
    // Spans are stored as pairs, hence the factor 2: with 3 spans per read, read 2 takes span
    // values 12 to 17 and output rows 6 to 8. Rows of different reads never overlap, so the tasks
    // write without locks. Passing only the read's samples also makes the median and MAD its own.
    span_statistics_kernel(signal.subspan(start, end - start), spans.subspan(2 * i * spans_per_read, 2 * spans_per_read),
                           settings, scratch, columns.slice(i * spans_per_read, spans_per_read));
  });
  return columns;
}

}  // namespace marrowfin
