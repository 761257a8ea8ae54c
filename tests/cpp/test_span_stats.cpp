/*
 * Checks span statistics against hand-worked values and against a run with reused scratch, then
 * the quoting of option values and the row count check of a batch layout.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/signal/span_batch.hpp"
#include "core/signal/span_options.hpp"

namespace marrowfin {
namespace {

TEST(SpanStats, ZeroFillVariantWritesZeros) {
  SpanStatsSettings settings;
  settings.fill = {SpanFill::Kind::Zero, 0.0f};
  const std::vector<float> signal = {1, 2, 3};
  // Flat start and end pairs, end exclusive: [0, 2) averages 1 and 2 to 1.5, while [2, 2) is empty
  // and takes the fill.
  const std::vector<int64_t> spans = {0, 2, 2, 2};
  SpanColumns c = span_statistics(signal, spans, settings, {.median = true});
  EXPECT_EQ(c.dwell, (std::vector<float>{2, 0}));
  EXPECT_EQ(c.mean, (std::vector<float>{1.5f, 0}));
  EXPECT_EQ(*c.median, (std::vector<float>{1.5f, 0}));
}

TEST(SpanStats, ScratchReuseGivesTheSameResults) {
  SpanStatsSettings settings;
  settings.mad_floor = 0.0f;
  SpanScratch scratch;
  const std::vector<float> long_read(1000, 2.0f), read = {4, 1, 7, 3, 3, 9};
  const std::vector<int64_t> spans = {0, 3, 1, 6};
  std::vector<float> cols[4];
  for (auto& c : cols) c.assign(2, -1.0f);
  // The 1000-sample read goes first, so anything it leaves in scratch would show in the six-sample
  // results below.
  span_statistics_kernel(long_read, spans, settings, scratch, {cols[0], cols[1], cols[2], {}, {}, {}, {}});
  span_statistics_kernel(read, spans, settings, scratch, {cols[0], cols[1], cols[2], cols[3], {}, {}, {}});
  SpanColumns fresh = span_statistics(read, spans, settings, {.median = true});
  EXPECT_EQ(cols[1], fresh.mean);
  EXPECT_EQ(cols[2], fresh.sd);
  EXPECT_EQ(cols[3], *fresh.median);
}

TEST(SpanOptions, QuotedEscapesControlCharacters) {
  EXPECT_EQ(quoted_value("abc"), "\"abc\"");
  EXPECT_EQ(quoted_value(std::string("a\"b\\c\n\t\x01", 8)), "\"a\\\"b\\\\c\\n\\t\\u{1}\"");
}

TEST(SpanBatch, LayoutProductIsExact) {
  const std::vector<int64_t> offsets = {0, 1, 2, 3, 4};
  // Five offsets bound four reads, and 4 * 2^62 is 2^64: in 64 bits it would wrap to 0 and match
  // the 0 rows passed.
  auto r = check_batch_layout(10, offsets, 0, uint64_t{1} << 62);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "spans has 0 rows, expected n_reads * spans_per_read = 18446744073709551616");
  EXPECT_EQ(*check_batch_layout(10, offsets, 8, 2), 4u);
}

}  // namespace
}  // namespace marrowfin
