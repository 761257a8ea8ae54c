#include <gtest/gtest.h>

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/reader.h>

#include "arrow_batches.hpp"
#include "core/pod5/ipc/footer_check.hpp"
#include "core/pod5/ipc/native_reader.hpp"

using namespace marrowfin;

namespace {

using Bytes = std::vector<uint8_t>;

// A table of two empty batches whose schema holds a column of nearly every
// type Arrow writes (parameters, children, dictionaries, unions, run ends,
// views), with metadata on the schema and on a field: a footer in which a
// flipped bit can reach each of the checks.
Bytes many_typed_table() {
  auto ts = arrow::timestamp(arrow::TimeUnit::MILLI, "UTC");
  auto strct = arrow::struct_({arrow::field("a", arrow::int8()), arrow::field("b", arrow::utf8(), false)});
  arrow::FieldVector fields = {
      arrow::field("read_id", arrow::fixed_size_binary(16)),
      arrow::field("signal", arrow::list(arrow::uint64())),
      arrow::field("pore_type", arrow::dictionary(arrow::int16(), arrow::utf8())),
      arrow::field("end_reason", arrow::dictionary(arrow::int16(), arrow::utf8()), true,
                   arrow::key_value_metadata({"k"}, {"v"})),
      arrow::field("n", arrow::null()),
      arrow::field("h", arrow::float16()),
      arrow::field("f", arrow::float32()),
      arrow::field("d", arrow::float64()),
      arrow::field("u8", arrow::uint8()),
      arrow::field("i64", arrow::int64()),
      arrow::field("b", arrow::boolean()),
      arrow::field("bin", arrow::binary()),
      arrow::field("lbin", arrow::large_binary()),
      arrow::field("lstr", arrow::large_utf8()),
      arrow::field("dec", arrow::decimal128(10, 2)),
      arrow::field("dec256", arrow::decimal256(40, 3)),
      arrow::field("date32", arrow::date32()),
      arrow::field("date64", arrow::date64()),
      arrow::field("t32", arrow::time32(arrow::TimeUnit::MILLI)),
      arrow::field("t64", arrow::time64(arrow::TimeUnit::NANO)),
      arrow::field("ts", ts),
      arrow::field("dur", arrow::duration(arrow::TimeUnit::SECOND)),
      arrow::field("ym", arrow::month_interval()),
      arrow::field("mdn", arrow::month_day_nano_interval()),
      arrow::field("llist", arrow::large_list(arrow::int32())),
      arrow::field("fsl", arrow::fixed_size_list(arrow::int16(), 2)),
      arrow::field("strct", strct),
      arrow::field("map", arrow::map(arrow::utf8(), arrow::int32())),
      arrow::field("sparse", arrow::sparse_union({arrow::field("x", arrow::int8()), arrow::field("y", arrow::utf8())},
                                                 {3, 7})),
      arrow::field("dense", arrow::dense_union({arrow::field("x", arrow::int8())})),
      arrow::field("ree", arrow::run_end_encoded(arrow::int32(), arrow::utf8())),
      arrow::field("sview", arrow::utf8_view()),
      arrow::field("bview", arrow::binary_view()),
      arrow::field("lview", arrow::list_view(arrow::int8())),
      arrow::field("dict_list", arrow::list(arrow::field("item", arrow::dictionary(arrow::int8(), arrow::utf8())))),
      // Its id one bit from the last's: a flip makes two of other value types share one.
      arrow::field("dict_ints", arrow::dictionary(arrow::int32(), arrow::int64())),
  };
  auto schema = arrow::schema(fields, arrow::key_value_metadata({"MINKNOW:pod5_version"}, {"0.3.44"}));
  std::vector<std::shared_ptr<arrow::Array>> columns;
  for (const auto& f : fields) columns.push_back(arrow::MakeEmptyArray(f->type()).ValueOrDie());
  auto batch = arrow::RecordBatch::Make(schema, 0, columns);
  return testing_arrow::ipc_file(schema, {batch, batch});
}

std::span<const uint8_t> footer_of(const Bytes& table) {
  auto footer = ipc_file_footer(table);
  EXPECT_TRUE(footer) << footer.error().message();
  return *footer;
}

// What Arrow's own reader gives the table: the status of opening it, then
// of reading its batches in order, the first failure ending the read.
struct ArrowReading {
  arrow::Status open;
  arrow::Status batches;
};

ArrowReading read_by_arrow(const Bytes& table) {
  auto buffer = std::make_shared<arrow::Buffer>(table.data(), static_cast<int64_t>(table.size()));
  auto reader = arrow::ipc::RecordBatchFileReader::Open(std::make_shared<arrow::io::BufferReader>(buffer));
  if (!reader.ok()) return {reader.status(), arrow::Status::OK()};
  for (int i = 0; i < (*reader)->num_record_batches(); ++i) {
    auto batch = (*reader)->ReadRecordBatch(i);
    if (!batch.ok()) return {arrow::Status::OK(), batch.status()};
  }
  return {};
}

bool refuses_a_block(const arrow::Status& s) {
  const std::string text = s.ToString();
  return text.find("Invalid Block in IPC file footer") != std::string::npos ||
         text.find("Unaligned block in IPC file") != std::string::npos;
}

// What Arrow says of a batch whose columns' types (or byte order) no longer
// fit its buffers: left to the routes that decode the batch.
bool refuses_a_type_misfit(const arrow::Status& s) {
  const std::string text = s.ToString();
  for (const char* misfit : {"buffer_index out of range", "variadic_count_index out of range",
                             "Ran out of field metadata", "Array length did not match record batch length",
                             "swapping endianness of run-end encoded array"}) {
    if (text.find(misfit) != std::string::npos) return true;
  }
  return false;
}

// Holds the check against Arrow's reader for `table`: every footer Arrow
// refuses on opening is refused with Arrow's text, every Block refused
// before a batch is read is refused, every message or dictionary Arrow
// refuses on reading the batches is refused with Arrow's text, and nothing
// Arrow reads is refused. True when the footer is refused at a message.
bool agrees_with_arrow(const Bytes& table, const std::string& what) {
  const ArrowReading arrow = read_by_arrow(table);
  auto footer = ipc_file_footer(table);
  if (!footer) {
    EXPECT_FALSE(arrow.open.ok()) << what;
    return false;
  }
  const Status checked = check_ipc_footer(*footer, table.size());
  if (!arrow.open.ok()) {
    EXPECT_FALSE(checked) << what << ": Arrow refuses: " << arrow.open.ToString();
    if (checked) return false;
    EXPECT_EQ(checked.error().message(), "Arrow error: " + arrow.open.ToString()) << what;
  } else if (refuses_a_block(arrow.batches)) {
    EXPECT_FALSE(checked) << what << ": Arrow refuses: " << arrow.batches.ToString();
  } else if (!checked) {
    EXPECT_FALSE(arrow.batches.ok()) << what << ": refused what Arrow reads: " << checked.error().message();
  } else {
    const Status messages = check_ipc_messages(*footer, table, /*every_batch=*/true);
    if (arrow.batches.ok()) {
      EXPECT_TRUE(messages) << what << ": refused what Arrow reads: " << messages.error().message();
    } else if (!refuses_a_type_misfit(arrow.batches)) {
      EXPECT_FALSE(messages) << what << ": Arrow refuses: " << arrow.batches.ToString();
      if (messages) return false;
      EXPECT_EQ(messages.error().message(), "Arrow error: " + arrow.batches.ToString()) << what;
      return true;
    }
  }
  return false;
}

}  // namespace

TEST(CheckIpcFooter, TakesWhatArrowWrites) {
  const Bytes table = many_typed_table();
  ASSERT_TRUE(read_by_arrow(table).batches.ok());
  EXPECT_TRUE(check_ipc_footer(footer_of(table), table.size()));
  EXPECT_TRUE(check_ipc_messages(footer_of(table), table, /*every_batch=*/true));
  for (const auto& schema : {arrow::schema({}), arrow::schema({arrow::field("x", arrow::int32())})}) {
    const Bytes empty = testing_arrow::ipc_file(schema, {});
    EXPECT_TRUE(check_ipc_footer(footer_of(empty), empty.size()));
    EXPECT_TRUE(check_ipc_messages(footer_of(empty), empty, /*every_batch=*/true));
  }
}

TEST(CheckIpcFooter, RefusesWhatArrowRefusesForEveryBitOfTheFooter) {
  const Bytes table = many_typed_table();
  const auto footer = footer_of(table);
  const size_t start = static_cast<size_t>(footer.data() - table.data());
  int refused_at_a_message = 0;
  for (size_t at = start; at < start + footer.size(); ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes damaged = table;
      damaged[at] ^= static_cast<uint8_t>(1u << bit);
      refused_at_a_message +=
          agrees_with_arrow(damaged, "bit " + std::to_string(bit) + " of footer byte " + std::to_string(at - start));
    }
  }
  // Blocks whose messages disagree, and dictionaries missing or unknown.
  EXPECT_GT(refused_at_a_message, 300);
}

TEST(CheckIpcFooter, RefusesAFooterCutShort) {
  const Bytes table = many_typed_table();
  const auto footer = footer_of(table);
  const size_t start = static_cast<size_t>(footer.data() - table.data());
  for (size_t cut = 1; cut < footer.size(); ++cut) {
    // The footer's last `cut` bytes go; zeros before it keep the rest in place.
    Bytes damaged(table.begin(), table.begin() + static_cast<std::ptrdiff_t>(start));
    damaged.insert(damaged.end(), cut, 0);
    damaged.insert(damaged.end(), footer.begin(), footer.end() - static_cast<std::ptrdiff_t>(cut));
    const int32_t length = static_cast<int32_t>(footer.size() - cut);
    const auto* p = reinterpret_cast<const uint8_t*>(&length);
    damaged.insert(damaged.end(), p, p + 4);
    damaged.insert(damaged.end(), table.end() - 6, table.end());
    ASSERT_EQ(damaged.size(), table.size());
    EXPECT_FALSE(check_ipc_footer(footer_of(damaged), damaged.size())) << cut;
    agrees_with_arrow(damaged, "footer cut by " + std::to_string(cut));
  }
}

TEST(CheckIpcFooter, RefusesFieldsNestedDeeperThanArrowReads) {
  // Arrow's verifier stops at 128 tables deep: a list of lists ... of that
  // depth is refused, one a little shallower taken.
  for (int depth : {60, 130}) {
    std::shared_ptr<arrow::DataType> type = arrow::int8();
    for (int i = 0; i < depth; ++i) type = arrow::list(type);
    auto schema = arrow::schema({arrow::field("deep", type)});
    const Bytes table = testing_arrow::ipc_file(schema, {});
    EXPECT_EQ(static_cast<bool>(check_ipc_footer(footer_of(table), table.size())), depth == 60);
    agrees_with_arrow(table, "depth " + std::to_string(depth));
  }
}
