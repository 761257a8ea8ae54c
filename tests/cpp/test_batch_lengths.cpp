// Row counts from a table's IPC framing are held to what the bodies can store.
#include <gtest/gtest.h>

#include <vector>

#include "core/pod5/reader/batch_lengths.hpp"
#include "ipc_test_support.hpp"

using namespace marrowfin;

namespace {

IpcBlock block(int64_t body, uint64_t rows) {
  IpcBlock b;
  b.offset = 0;
  b.body_length = body;
  b.row_count = rows;
  return b;
}

}  // namespace

TEST(BatchLengths, RowsMustFitTheBody) {
  // One int32 column: at least 4 body bytes per row.
  const ipc_test::Bytes file = ipc_test::int_table({100});
  auto layout = parse_ipc_table(file, std::nullopt, std::nullopt);
  ASSERT_TRUE(layout);
  IpcBlock b = layout->blocks.at(0);
  auto check = batch_length_check(file, "test table", 4);
  EXPECT_TRUE(check(0, b, 0));
  const uint64_t most = static_cast<uint64_t>(b.body_length) / 4;
  b.row_count = most;
  EXPECT_TRUE(check(0, b, 0));
  b.row_count = most + 1;
  auto over = check(3, b, 0);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "Invalid Arrow IPC: test table batch 3 claims " +
                                        std::to_string(most + 1) + " rows, more than its body of " +
                                        std::to_string(b.body_length) + " bytes can hold");
  // A negative count is shown as stored; a body length beyond the table
  // does not widen the bound, and a negative one holds nothing.
  b.row_count = UINT64_MAX;
  EXPECT_TRUE(
      check(0, b, 0).error().message().starts_with("Invalid Arrow IPC: test table batch 0 claims -1 rows"));
  b.row_count = file.size() / 4 + 1;
  b.body_length = INT64_MAX;
  EXPECT_FALSE(check(0, b, 0));
  b.body_length = -5;
  b.row_count = 0;
  EXPECT_TRUE(check(0, b, 0));
  b.row_count = 1;
  EXPECT_FALSE(check(0, b, 0));
}

TEST(BatchLengths, RowsMayNotAddUpBeyondTwoToTheSixtyThree) {
  // A table this large is never read here: only its length counts.
  const uint8_t byte = 0;
  std::span<const uint8_t> huge(&byte, size_t{1} << 62);
  auto check = batch_length_check(huge, "reads table", kReadsTableMinRowBytes);
  const uint64_t per_batch = (uint64_t{1} << 62) / 16;
  EXPECT_TRUE(check(0, block(INT64_MAX, per_batch), static_cast<uint64_t>(INT64_MAX) - per_batch));
  auto sum = check(7, block(INT64_MAX, per_batch), static_cast<uint64_t>(INT64_MAX) - per_batch + 1);
  ASSERT_FALSE(sum);
  EXPECT_EQ(sum.error().message(),
            "Invalid Arrow IPC: reads table rows add up to more than 2^63 - 1 at batch 7");
}
