/*
 * Builds run-info tables in memory as Arrow IPC files and checks the records or the error text
 * that read_run_info_table returns for them. Most tests start from the good two-row table of
 * run_info_columns, alter a column, write the table out through table_of and read it back through
 * decode, while outcome turns the result into one string to compare. The parameterised cases
 * change the presence and the type of columns. The remaining tests cover null slots, several or
 * empty batches, the bounds of the footer entry and damaged map offsets.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/pod5/run_info.hpp"
#include "record_text.hpp"
#include "table_columns.hpp"

using namespace marrowfin;
using testing_arrow::arr;
using testing_arrow::Columns;
using testing_arrow::kTextMap;
using testing_arrow::run_info_columns;

namespace {

// The schema argument is needed when there are no batches, as at(0) would throw on an empty list;
// otherwise the first batch supplies it.
std::vector<uint8_t> table_of(const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches,
                              std::shared_ptr<arrow::Schema> schema = nullptr) {
  return testing_arrow::ipc_file(schema ? schema : batches.at(0)->schema(), batches);
}

// The bytes are the table and nothing else, so the one entry starts at offset 0 and spans the
// whole buffer.
Result<std::vector<RunInfo>> decode(const std::vector<uint8_t>& bytes) {
  std::vector<EmbeddedFile> contents = {{0, bytes.size(), ContentType::RunInfoTable}};
  return read_run_info_table(bytes.data(), bytes.size(), contents);
}

Result<std::vector<RunInfo>> decode(const Columns& c) { return decode(table_of({c.batch()})); }

// Success and failure share one string form, so a case can state either with the same expected
// text.
std::string outcome(const Result<std::vector<RunInfo>>& r) { return r ? "ok" : r.error().message(); }

}  // namespace

TEST(RunInfo, DecodesEveryField) {
  auto infos = decode(run_info_columns());
  ASSERT_TRUE(infos) << infos.error().message();
  ASSERT_EQ(infos->size(), 2u);
  const RunInfo& a = (*infos)[0];
  EXPECT_EQ(a.acquisition_id, "acq0");
  EXPECT_EQ(a.acquisition_start_time, 1603777310000);
  EXPECT_EQ(a.adc_max, 2047);
  EXPECT_EQ(a.adc_min, -2048);
  EXPECT_EQ(a.experiment_name, "exp");
  EXPECT_EQ(a.flow_cell_id, "PAF25452");
  EXPECT_EQ(a.flow_cell_product_code, "FLO-PRO002");
  EXPECT_EQ(a.protocol_name, "proto");
  EXPECT_EQ(a.protocol_run_id, "run");
  EXPECT_EQ(a.protocol_start_time, 7);
  EXPECT_EQ(a.sample_id, "NA12878");
  EXPECT_EQ(a.sample_rate, 4000);
  EXPECT_EQ(a.sequencing_kit, "sqk");
  EXPECT_EQ(a.sequencer_position, "3A");
  EXPECT_EQ(a.sequencer_position_type, "promethion");
  EXPECT_EQ(a.software, "sw");
  EXPECT_EQ(a.system_name, "sys");
  EXPECT_EQ(a.system_type, "type");
  EXPECT_EQ(a.context_tags, (std::unordered_map<std::string, std::string>{{"k", "v"}}));
  EXPECT_EQ(a.tracking_id, (std::unordered_map<std::string, std::string>{{"asic", "1"}, {"run", "r"}}));
  // The second row holds the limits of int16 and uint16 and a negative time: 65535 read through a
  // signed 16-bit type would come out as -1.
  const RunInfo& b = (*infos)[1];
  EXPECT_EQ(b.acquisition_start_time, -5);
  EXPECT_EQ(b.adc_max, 32767);
  EXPECT_EQ(b.adc_min, -32768);
  EXPECT_EQ(b.sample_rate, 65535);
  EXPECT_TRUE(b.context_tags.empty());
  EXPECT_EQ(b.experiment_name, "");
}

// One edit of the good table with the full text expected from it. A case that gives no field
// checks the outcome alone; the texts are compared by content, since one side of each comparison
// is a std::string.
struct ColumnCase {
  const char* name;
  std::function<void(Columns&)> change;
  const char* outcome;
  std::function<std::string(const RunInfo&)> field = nullptr;  // first row, when it decodes
  const char* value = "";
};

class RunInfoColumns : public ::testing::TestWithParam<ColumnCase> {};

// A required column that is absent or of another type must give an error naming it, while an
// optional one in the same state must leave the field at its default and still decode.
TEST_P(RunInfoColumns, RequiredFailOptionalDefault) {
  const ColumnCase& p = GetParam();
  Columns c = run_info_columns();
  p.change(c);
  auto infos = decode(c);
  ASSERT_EQ(outcome(infos), p.outcome);
  // The field getter runs after a successful decode and if the case has one: calling an empty
  // std::function would throw.
  if (infos && p.field) {
    EXPECT_EQ(p.field((*infos)[0]), p.value);
  }
}

auto experiment = [](const RunInfo& r) { return r.experiment_name; };
auto protocol_start = [](const RunInfo& r) { return std::to_string(r.protocol_start_time); };
// The expected texts show the form: "m:" alone for an empty map, then key=value in hexadecimal
// bytes, so "m:61=32" is the key "a" with the value "2".
auto tags = [](const RunInfo& r) { return record_text::map_text(r.context_tags); };

// Each case's name becomes part of the gtest name, so a new one must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    RunInfo, RunInfoColumns,
    ::testing::Values(
        ColumnCase{"no_acquisition_id", [](Columns& c) { c.drop("acquisition_id"); },
                   "Missing required field: acquisition_id"},
        ColumnCase{"acquisition_id_large_utf8",
                   [](Columns& c) { c.set("acquisition_id", arr(arrow::large_utf8(), R"(["a", "b"])")); },
                   "Invalid field data: acquisition_id: Expected StringArray"},
        ColumnCase{"acquisition_id_dictionary",
                   [](Columns& c) { c.set("acquisition_id", testing_arrow::dict("[0, 0]", R"(["a"])")); },
                   "Invalid field data: acquisition_id: Expected StringArray"},
        ColumnCase{"start_time_seconds",
                   [](Columns& c) {
                     c.set("acquisition_start_time",
                           arr(arrow::timestamp(arrow::TimeUnit::SECOND), "[1, 2]"));
                   },
                   "Invalid field data: acquisition_start_time: Expected TimestampMillisecondArray"},
        ColumnCase{"start_time_int64",
                   [](Columns& c) { c.set("acquisition_start_time", arr(arrow::int64(), "[1, 2]")); },
                   "Invalid field data: acquisition_start_time: Expected TimestampMillisecondArray"},
        ColumnCase{"start_time_no_zone",
                   [](Columns& c) {
                     // The unit decides, not the zone: milliseconds without a time zone pass,
                     // whereas the seconds above are refused.
                     c.set("acquisition_start_time", arr(arrow::timestamp(arrow::TimeUnit::MILLI), "[1, 2]"));
                   },
                   "ok"},
        ColumnCase{"adc_max_int32", [](Columns& c) { c.set("adc_max", arr(arrow::int32(), "[1, 2]")); },
                   "Invalid field data: adc_max: Expected Int16Array"},
        ColumnCase{"no_adc_min", [](Columns& c) { c.drop("adc_min"); }, "Missing required field: adc_min"},
        ColumnCase{"no_sample_rate", [](Columns& c) { c.drop("sample_rate"); },
                   "Missing required field: sample_rate"},
        ColumnCase{"sample_rate_int16",
                   [](Columns& c) { c.set("sample_rate", arr(arrow::int16(), "[1, 2]")); },
                   "Invalid field data: sample_rate: Expected UInt16Array"},
        ColumnCase{"no_acquisition_id_no_sample_rate",
                   [](Columns& c) { c.drop("sample_rate").drop("acquisition_id"); },
                   "Missing required field: acquisition_id"},
        ColumnCase{"adc_min_and_start_time_broken",
                   [](Columns& c) {
                     // Two columns are broken at once, and the error names the start time although
                     // adc_min was dropped first: the order of the checks decides which fault is
                     // reported, not the order of the edits.
                     c.drop("adc_min").set("acquisition_start_time", arr(arrow::int64(), "[1, 2]"));
                   },
                   "Invalid field data: acquisition_start_time: Expected TimestampMillisecondArray"},
        ColumnCase{"no_experiment_name", [](Columns& c) { c.drop("experiment_name"); }, "ok", experiment, ""},
        ColumnCase{"experiment_name_large_utf8",
                   [](Columns& c) { c.set("experiment_name", arr(arrow::large_utf8(), R"(["a", "b"])")); },
                   "ok", experiment, ""},
        ColumnCase{"duplicate_experiment_name_first_wins",
                   [](Columns& c) { c.add("experiment_name", arr(arrow::utf8(), R"(["other", "b"])")); },
                   "ok", experiment, "exp"},
        ColumnCase{"protocol_start_seconds",
                   [](Columns& c) {
                     // The same wrong unit that is an error for acquisition_start_time leaves this
                     // optional time at 0.
                     c.set("protocol_start_time", arr(arrow::timestamp(arrow::TimeUnit::SECOND), "[1, 2]"));
                   },
                   "ok", protocol_start, "0"},
        ColumnCase{"context_tags_utf8",
                   [](Columns& c) { c.set("context_tags", arr(arrow::utf8(), R"(["a", "b"])")); }, "ok", tags,
                   "m:"},
        ColumnCase{"context_tags_duplicates_and_nulls",
                   [](Columns& c) {
                     // The first row holds a=1, b=null, a=2. The pair with the null value is
                     // dropped and the later "a" replaces the earlier, which leaves a=2; repeated
                     // columns go the other way, with the first one kept.
                     c.set("context_tags", arr(kTextMap, R"([[["a", "1"], ["b", null], ["a", "2"]], []])"));
                   },
                   "ok", tags, "m:61=32"},
        ColumnCase{"context_tags_large_utf8_values",
                   [](Columns& c) {
                     // The pair itself is sound, but the value type is not utf8, so the whole map
                     // stays empty.
                     c.set("context_tags",
                           arr(arrow::map(arrow::utf8(), arrow::large_utf8()), R"([[["a", "1"]], []])"));
                   },
                   "ok", tags, "m:"}),
    [](const ::testing::TestParamInfo<ColumnCase>& info) { return std::string(info.param.name); });

TEST(RunInfo, NullSlotsReadAsStored) {
  Columns c = run_info_columns();
  // sample_rate slots 4000, 65535 with the first marked null.
  auto data = c.batch()->GetColumnByName("sample_rate")->data()->Copy();
  // Validity bits count from the lowest: 0x02 is binary 10, so row 0 is null and row 1 valid. Copy
  // is shallow, so replacing the buffer pointer leaves the original column as it was.
  data->buffers[0] = arrow::Buffer::FromString(std::string(1, '\x02'));
  // The count must agree with the bitmap, since Arrow takes a stored null count as given.
  data->null_count = 1;
  c.set("sample_rate", arrow::MakeArray(data));
  auto infos = decode(c);
  ASSERT_TRUE(infos);
  // The null mark is ignored and the value lying in the slot is returned.
  EXPECT_EQ((*infos)[0].sample_rate, 4000);
}

TEST(RunInfo, BatchesInOrderAndEmptyBatchesUnexamined) {
  Columns c = run_info_columns();
  auto two = c.batch();
  // The slice is the second row alone, so this batch holds acq0, acq1, acq1.
  auto three = arrow::ConcatenateRecordBatches({two, two->Slice(1, 1)}).ValueOrDie();
  // An empty batch lies between the two full ones, to show that it neither adds rows nor ends the
  // reading.
  auto infos = decode(table_of({two, two->Slice(0, 0), three}));
  ASSERT_TRUE(infos) << infos.error().message();
  std::vector<std::string> ids;
  for (const auto& r : *infos) ids.push_back(r.acquisition_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"acq0", "acq1", "acq0", "acq1", "acq1"}));

  // A table whose only batch has no rows decodes even without any required column.
  Columns bare;
  bare.add("unrelated", arr(arrow::int8(), "[]"));
  auto none = decode(table_of({bare.batch()}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // A schema and no batches.
  auto schema_only = decode(table_of({}, c.schema()));
  ASSERT_TRUE(schema_only);
  EXPECT_TRUE(schema_only->empty());
}

TEST(RunInfo, EntryLookupAndBounds) {
  auto bytes = table_of({run_info_columns().batch()});
  uint64_t n = bytes.size();
  // The file holds the table at 8; a second run-info entry is ignored.
  std::vector<uint8_t> file(8, 0);
  // Eight bytes in front make the entry's offset nonzero, so a reader that ignored it would start
  // in the padding.
  file.insert(file.end(), bytes.begin(), bytes.end());
  uint64_t size = file.size();
  auto run = [&](std::vector<EmbeddedFile> contents) {
    return outcome(read_run_info_table(file.data(), size, contents));
  };
  EXPECT_EQ(run({}), "ok");
  EXPECT_EQ(run({{8, n, ContentType::ReadsTable}}), "ok");
  // Three bytes could not decode as a table, so "ok" shows that the second entry was not read.
  EXPECT_EQ(run({{8, n, ContentType::RunInfoTable}, {0, 3, ContentType::RunInfoTable}}), "ok");
  EXPECT_EQ(read_run_info_table(file.data(), size, {{8, n, ContentType::RunInfoTable}})->size(), 2u);
  EXPECT_TRUE(read_run_info_table(file.data(), size, {{8, n, ContentType::ReadsTable}})->empty());
  const char* beyond = "Invalid footer: Run info table extends beyond file";
  // 9 + n is one more than the file size, the smallest overrun.
  EXPECT_EQ(run({{9, n, ContentType::RunInfoTable}}), beyond);
  // A length of zero does not excuse a start beyond the end.
  EXPECT_EQ(run({{size + 1, 0, ContentType::RunInfoTable}}), beyond);
  // 8 + UINT64_MAX wraps round to 7, which a plain check of the sum would accept; in the next case
  // UINT64_MAX + 2 wraps to 1.
  EXPECT_EQ(run({{8, UINT64_MAX, ContentType::RunInfoTable}}), beyond);
  EXPECT_EQ(run({{UINT64_MAX, 2, ContentType::RunInfoTable}}), beyond);
  // Bytes that are no Arrow IPC file: Arrow's own error.
  auto garbage = run({{0, 8, ContentType::RunInfoTable}});
  // rfind from position 0 tests for a prefix, so the wording that Arrow adds is left open.
  EXPECT_EQ(garbage.rfind("Arrow error: ", 0), 0u) << garbage;
  // One byte less cuts into the magic string that closes an Arrow IPC file.
  auto truncated = run({{8, n - 1, ContentType::RunInfoTable}});
  EXPECT_EQ(truncated.rfind("Arrow error: ", 0), 0u) << truncated;
}

TEST(RunInfo, CorruptMapOffsetsAreErrors) {
  Columns c = run_info_columns();
  auto data = c.batch()->GetColumnByName("tracking_id")->data()->Copy();
  // Row 0 would run from entry 0 to 50 and row 1 from 50 back to 3. The last offset still equals
  // the true number of entries, so the fault shows only when the offsets are checked one by one.
  int32_t offsets[] = {0, 50, 3};  // three entries in all
  data->buffers[1] = arrow::Buffer::FromString(std::string(reinterpret_cast<char*>(offsets), sizeof offsets));
  c.set("tracking_id", arrow::MakeArray(data));
  // Validate makes just the cheap checks and passes here, so the error expected below has to come
  // from the reading side.
  ASSERT_TRUE(c.batch()->Validate().ok());
  // Written as they are and read back through the checked batch reader.
  EXPECT_EQ(outcome(decode(c)), "Invalid field data: tracking_id: List offsets out of range");
}
