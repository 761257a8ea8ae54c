/*
 * Checks that the two ways of decoding a reads table row give the same records and report the
 * errors expected of them. Tests start from reads_columns(), often change a column or two, and
 * send the Arrow batch through ReadsBatchView, which binds the columns once and then reads rows,
 * or through decode_read_row, which takes the batch and a row number. The helpers bound and
 * by_name give both routes one signature, so that two parameterized suites can list errors and
 * values as tables. Other tests cover sharing, slices, corrupt offsets and the checks made on
 * column names.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/pod5/reads_table.hpp"
#include "record_text.hpp"
#include "table_columns.hpp"

using namespace marrowfin;
using testing_arrow::arr;
using testing_arrow::Columns;
using testing_arrow::dict;
using testing_arrow::reads_columns;

namespace {

// Takes the error alone, so it serves a failed Result and a failed Status alike.
std::string message(const Pod5Error& e) { return e.message(); }

// The run table of reads_columns(): its run_info texts, in order.
const RunLookup& runs() {
  // Built on the first call and kept for the rest of the run, so references to it stay valid.
  // Acquisition id "a" gets index 0 and "b" index 1, the numbers the run_info cases expect.
  static const RunLookup lookup = [] {
    std::vector<RunInfo> table(2);
    table[0].acquisition_id = "a";
    table[1].acquisition_id = "b";
    return RunLookup(table);
  }();
  return lookup;
}

// Every row through the bound route, or the first error's message.
Result<std::vector<ReadData>> bound(const Columns& c, bool alias_mode) {
  // A fault found by bind ends the function here, before a row is read; a fault in a row ends it
  // at that row. The caller therefore sees one error, the earliest, even when several columns are
  // broken.
  MF_TRY_ASSIGN(auto view, ReadsBatchView::bind(c.batch(), 0, alias_mode, runs()));
  std::vector<ReadData> out;
  for (int64_t row = 0; row < view.num_rows(); ++row) {
    MF_TRY_ASSIGN(auto r, view.read_data(row));
    out.push_back(std::move(r));
  }
  return out;
}

// Every row through the by-name route.
Result<std::vector<ReadData>> by_name(const Columns& c, bool alias_mode) {
  auto batch = c.batch();
  std::vector<ReadData> out;
  for (int64_t row = 0; row < batch->num_rows(); ++row) {
    // There is no bind step, so a broken column shows up when row 0 is decoded. A batch without
    // rows would give an empty list and no error, so an error case needs at least one row.
    MF_TRY_ASSIGN(auto r, decode_read_row(*batch, 0, row, alias_mode, runs()));
    out.push_back(std::move(r));
  }
  return out;
}

// Folds success to "ok" so that a table of cases can hold either result as one string; the decoded
// rows are dropped.
std::string outcome(const Result<std::vector<ReadData>>& r) { return r ? "ok" : message(r.error()); }

}  // namespace

TEST(ReadsTable, BothRoutesDecodeEveryField) {
  Columns c = reads_columns();
  for (bool alias : {false, true}) {
    auto a = bound(c, alias);
    auto b = by_name(c, alias);
    ASSERT_TRUE(a) << message(a.error());
    ASSERT_TRUE(b) << message(b.error());
    ASSERT_EQ(a->size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(record_text::of((*a)[i]), record_text::of((*b)[i]));
  }
  // Agreement alone would miss a mistake that both routes share, so rows are also checked against
  // written-out values.
  auto rows = *bound(c, false);
  const ReadData& r = rows[2];
  EXPECT_EQ(r.read_id.to_string(), "41414141-4141-4141-4141-414141414141");
  // Row 2 carries the largest value of several columns: 2^32 - 1 here, 2^64 - 1 for the start
  // sample, 65535 for the 16-bit channel and 255 for the well. A detour through a narrower or
  // signed type would change them.
  EXPECT_EQ(r.read_number, 4294967295u);
  EXPECT_EQ(r.start_sample, 18446744073709551615ull);
  EXPECT_EQ(r.channel, 65535u);
  EXPECT_EQ(r.well, 255);
  EXPECT_EQ(r.pore_type_text(), "r9");
  EXPECT_EQ(r.end_reason, EndReason::Paused);
  // An index into the run table, found by matching the row's acquisition id "b" against runs().
  EXPECT_EQ(r.run_info_index, 1u);
  EXPECT_EQ(r.num_samples, 7u);
  EXPECT_EQ(r.signal_rows, std::vector<uint64_t>{7});
  EXPECT_FLOAT_EQ(r.calibration_offset, 2.0f);
  EXPECT_FLOAT_EQ(r.tracked_scaling_shift, 0.125f);
  EXPECT_FLOAT_EQ(r.open_pore_level, 22.0f);
  EXPECT_FLOAT_EQ(r.selected_read_level, 42.0f);
  EXPECT_TRUE(rows[1].end_reason_forced);
  // An empty signal list is a valid record, not an error.
  EXPECT_TRUE(rows[1].signal_rows.empty());
  EXPECT_EQ(rows[1].end_reason, EndReason::SignalPositive);
}

// Which error each route reports for a broken batch ("ok" = decodes).
struct RouteCase {
  const char* name;
  // Works on a fresh set of columns made for the test, so cases cannot affect one another.
  std::function<void(Columns&)> change;
  bool alias;
  // The two texts are kept apart because the routes check columns in different orders: with
  // pore_type and read_id both gone, bound names pore_type and by_name names read_id. The wording
  // also differs for a wrong channel type and for a missing start in alias mode.
  const char* bound;
  const char* by_name;
};

class RouteErrors : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RouteErrors, EachRouteReportsItsOwnError) {
  const RouteCase& p = GetParam();
  Columns c = reads_columns();
  p.change(c);
  // Whole messages are compared, so a changed word or a changed order of checks in either decoder
  // shows up here.
  EXPECT_EQ(outcome(bound(c, p.alias)), p.bound);
  EXPECT_EQ(outcome(by_name(c, p.alias)), p.by_name);
}

// Cases that drop two columns show which one a route misses first. The case name becomes part of
// the test name, so it has to be unique and may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    ReadsTable, RouteErrors,
    ::testing::Values(
        RouteCase{"channel_int32", [](Columns& c) { c.set("channel", arr(arrow::int32(), "[1, 2, 3]")); },
                  false, "Invalid field data: channel: Expected UInt32Array (POD5 V6) or UInt16Array (V3-V5)",
                  "Invalid field data: channel: Expected UInt32Array (POD5 V6) or UInt16Array (V3\u2013V5)"},
        RouteCase{"no_channel", [](Columns& c) { c.drop("channel"); }, false,
                  "Missing required field: channel", "Missing required field: channel"},
        RouteCase{"two_read_id_columns",
                  [](Columns& c) {
                    // add keeps the existing column and appends another of the same name. A
                    // repeated read_id is refused, whereas a repeated channel is settled by taking
                    // the first, as duplicate_channel_first_wins shows.
                    c.add("read_id", arr(arrow::fixed_size_binary(16),
                                         R"(["0123456789abcdef", "0123456789abcdef", "0123456789abcdef"])"));
                  },
                  true, "Invalid field data: read_id: the reads table has 2 columns of that name",
                  "Invalid field data: read_id: the reads table has 2 columns of that name"},
        RouteCase{"no_run_info", [](Columns& c) { c.drop("run_info"); }, false,
                  "Missing required field: run_info", "Missing required field: run_info"},
        RouteCase{"no_end_reason", [](Columns& c) { c.drop("end_reason"); }, true,
                  "Missing required field: end_reason", "Missing required field: end_reason"},
        RouteCase{"no_pore_type", [](Columns& c) { c.drop("pore_type"); }, false,
                  "Missing required field: pore_type", "Missing required field: pore_type"},
        RouteCase{"pore_type_int32_keys",
                  [](Columns& c) { c.set("pore_type", dict("[0, 1, 0]", R"(["a", "b"])", arrow::int32())); },
                  false, "Invalid field data: pore_type: Expected DictionaryArray<Int16>",
                  "Invalid field data: pore_type: Expected DictionaryArray<Int16>"},
        RouteCase{"end_reason_int32_keys",
                  [](Columns& c) {
                    // Keys 0, 1 and 2 all lie inside the dictionary, so the 32-bit key type is the
                    // sole reason to refuse.
                    c.set("end_reason", dict("[0, 1, 2]", R"(["a", "b", "c"])", arrow::int32()));
                  },
                  false, "Invalid field data: end_reason: Expected DictionaryArray<Int16>",
                  "Invalid field data: end_reason: Expected DictionaryArray<Int16>"},
        RouteCase{"run_info_int32_keys",
                  [](Columns& c) { c.set("run_info", dict("[0, 0, 1]", R"(["a", "b"])", arrow::int32())); },
                  true, "Invalid field data: run_info: Expected DictionaryArray<Int16>",
                  "Invalid field data: run_info: Expected DictionaryArray<Int16>"},
        RouteCase{"run_info_plain_text",
                  [](Columns& c) { c.set("run_info", arr(arrow::utf8(), R"(["a","b","c"])")); }, false,
                  "Invalid field data: run_info: Expected DictionaryArray<Int16>",
                  "Invalid field data: run_info: Expected DictionaryArray<Int16>"},
        RouteCase{"run_info_large_utf8",
                  [](Columns& c) {
                    // The keys are valid Int16 here. large_utf8 has 64-bit offsets and is a
                    // separate Arrow type from utf8, and it is refused rather than converted.
                    c.set("run_info", dict("[0, 1, 2]", R"(["b", "a", "c"])", arrow::int16(), arrow::large_utf8()));
                  },
                  false, "Invalid field data: run_info: Expected String dictionary values",
                  "Invalid field data: run_info: Expected String dictionary values"},
        RouteCase{"run_info_binary",
                  [](Columns& c) {
                    // Binary has the same memory layout as utf8 but is refused all the same: the
                    // declared type counts, not whether the bytes could be read as text.
                    c.set("run_info", dict("[0, 1, 2]", R"(["b", "a", "c"])", arrow::int16(), arrow::binary()));
                  },
                  true, "Invalid field data: run_info: Expected String dictionary values",
                  "Invalid field data: run_info: Expected String dictionary values"},
        RouteCase{"run_info_numbers",
                  [](Columns& c) { c.set("run_info", dict("[-1, 3, 32767]", "[7]", arrow::int16(), arrow::int32())); },
                  false, "Invalid field data: run_info: Expected String dictionary values",
                  "Invalid field data: run_info: Expected String dictionary values"},
        RouteCase{"end_reason_large_utf8",
                  [](Columns& c) {
                    // A wrong value type is an error, while an unknown text in a utf8 dictionary
                    // merely decodes to code 0 (see end_reason_near_names).
                    c.set("end_reason",
                          dict("[0, 1, 2]", R"(["a", "b", "c"])", arrow::int16(), arrow::large_utf8()));
                  },
                  false, "Invalid field data: end_reason: Expected String dictionary values",
                  "Invalid field data: end_reason: Expected String dictionary values"},
        RouteCase{"alias_start_sample_int64_only",
                  [](Columns& c) { c.drop("start").add("start_sample", arr(arrow::int64(), "[1, 2, 3]")); },
                  true, "Missing required field: start_sample/start", "Missing required field: start"},
        RouteCase{"alias_start_wrong_type_only",
                  [](Columns& c) { c.set("start", arr(arrow::int64(), "[1, 2, 3]")); }, true,
                  "Missing required field: start_sample/start",
                  "Invalid field data: start: Expected UInt64Array"},
        RouteCase{"only_start_sample_without_alias", [](Columns& c) { c.rename("start", "start_sample"); },
                  false, "Missing required field: start", "Missing required field: start"},
        RouteCase{"capital_read_id", [](Columns& c) { c.rename("read_id", "Read_id"); }, false,
                  "Missing required field: read_id", "Missing required field: read_id"},
        RouteCase{"no_pore_type_no_read_id", [](Columns& c) { c.drop("pore_type").drop("read_id"); }, false,
                  "Missing required field: pore_type", "Missing required field: read_id"},
        RouteCase{"no_read_id_no_well", [](Columns& c) { c.drop("well").drop("read_id"); }, false,
                  "Missing required field: read_id", "Missing required field: read_id"},
        RouteCase{"no_calibration_offset_no_minknow_events",
                  [](Columns& c) { c.drop("calibration_offset").drop("num_minknow_events"); }, false,
                  "Missing required field: num_minknow_events", "Missing required field: calibration_offset"},
        RouteCase{"no_num_samples_no_signal", [](Columns& c) { c.drop("num_samples").drop("signal"); }, false,
                  "Missing required field: signal", "Missing required field: num_samples"},
        RouteCase{"read_id_binary",
                  [](Columns& c) { c.set("read_id", arr(arrow::binary(), R"(["a","b","c"])")); }, false,
                  "Invalid field data: read_id: Expected FixedSizeBinaryArray",
                  "Invalid field data: read_id: Expected FixedSizeBinaryArray"},
        RouteCase{
            "signal_large_list",
            [](Columns& c) { c.set("signal", arr(arrow::large_list(arrow::uint64()), "[[1], [], [2]]")); },
            false, "Invalid field data: signal: Expected ListArray",
            "Invalid field data: signal: Expected ListArray"},
        RouteCase{"signal_u32_values",
                  [](Columns& c) { c.set("signal", arr(arrow::list(arrow::uint32()), "[[1], [], [2]]")); },
                  false, "Invalid field data: signal: Expected UInt64Array values",
                  "Invalid field data: signal: Expected UInt64Array values"},
        RouteCase{"read_id_width_8",
                  [](Columns& c) {
                    // The column is fixed-size binary, as required, so bind accepts it. The width
                    // of 8 is found when a row is read, which is why the message speaks of a UUID
                    // and not of a field type.
                    c.set("read_id",
                          arr(arrow::fixed_size_binary(8), R"(["01234567", "01234567", "01234567"])"));
                  },
                  false, "Invalid UUID: read id is 8 bytes long, not 16",
                  "Invalid UUID: read id is 8 bytes long, not 16"},
        RouteCase{"read_number_u64",
                  [](Columns& c) { c.set("read_number", arr(arrow::uint64(), "[1, 2, 3]")); }, false,
                  "Invalid field data: read_number: Expected UInt32Array",
                  "Invalid field data: read_number: Expected UInt32Array"},
        RouteCase{"calibration_scale_f64",
                  [](Columns& c) { c.set("calibration_scale", arr(arrow::float64(), "[1, 2, 3]")); }, false,
                  "Invalid field data: calibration_scale: Expected Float32Array",
                  "Invalid field data: calibration_scale: Expected Float32Array"},
        RouteCase{"well_u16", [](Columns& c) { c.set("well", arr(arrow::uint16(), "[1, 2, 3]")); }, false,
                  "Invalid field data: well: Expected UInt8Array",
                  "Invalid field data: well: Expected UInt8Array"},
        RouteCase{"forced_u8",
                  [](Columns& c) { c.set("end_reason_forced", arr(arrow::uint8(), "[1, 0, 1]")); }, false,
                  "Invalid field data: end_reason_forced: Expected BooleanArray",
                  "Invalid field data: end_reason_forced: Expected BooleanArray"},
        RouteCase{"num_samples_i64",
                  [](Columns& c) { c.set("num_samples", arr(arrow::int64(), "[1, 2, 3]")); }, false,
                  "Invalid field data: num_samples: Expected UInt64Array",
                  "Invalid field data: num_samples: Expected UInt64Array"}),
    [](const ::testing::TestParamInfo<RouteCase>& info) { return std::string(info.param.name); });

// Column variants that decode, and the value each gives in both routes.
struct ValueCase {
  const char* name;
  // Has to leave a batch that both routes can decode, since the test asserts success before it
  // looks at values.
  std::function<void(Columns&)> change;
  bool alias;
  // Turns one field of a record into text, so that fields of different types fit in one table.
  std::function<std::string(const ReadData&)> field;
  std::vector<std::string> expected;  // per row
};

class ColumnValues : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ColumnValues, BothRoutesAgree) {
  const ValueCase& p = GetParam();
  Columns c = reads_columns();
  p.change(c);
  // bound and by_name have the same type, which lets their addresses share one list. Both are held
  // to the same expected values; if bound fails to decode, the assertion ends the test before
  // by_name runs.
  for (auto route : {&bound, &by_name}) {
    auto rows = route(c, p.alias);
    ASSERT_TRUE(rows) << message(rows.error());
    std::vector<std::string> got;
    for (const auto& r : *rows) got.push_back(p.field(r));
    EXPECT_EQ(got, p.expected) << (route == &bound ? "bound" : "by name");
  }
}

auto channel = [](const ReadData& r) { return std::to_string(r.channel); };
auto start = [](const ReadData& r) { return std::to_string(r.start_sample); };
// std::to_string prints a float with six decimals, hence "1.000000" in the table; a level that is
// absent is held as NaN and prints as "nan".
auto open_pore = [](const ReadData& r) { return std::to_string(r.open_pore_level); };
// Joins three levels so that one case covers them together, in the order open pore, expected,
// selected.
auto levels = [](const ReadData& r) {
  return std::to_string(r.open_pore_level) + " " + std::to_string(r.expected_open_pore_level) + " " +
         std::to_string(r.selected_read_level);
};
// An absent scale reads as 1, not as 0 or NaN, as tracked_scale_f64_is_absent shows.
auto tracked_scale = [](const ReadData& r) { return std::to_string(r.tracked_scaling_scale); };
// In the expected values 4 is signal_positive and 9 is paused; 0 results from a text that matches
// no known name and from a key outside the dictionary.
auto end_code = [](const ReadData& r) { return std::to_string(static_cast<int>(r.end_reason)); };
// 4294967295, the largest uint32, means that no run was found: either the acquisition id is not in
// runs() or the key lies outside the dictionary. Code that indexes a run table with this field has
// to test for it first.
auto run_info = [](const ReadData& r) { return std::to_string(r.run_info_index); };
// A key outside the dictionary gives an empty text, not an error.
auto pore = [](const ReadData& r) { return r.pore_type_text(); };
auto samples = [](const ReadData& r) { return std::to_string(r.num_samples); };
// An absent column reads as 0, so the record alone cannot tell it from a stored 0.
auto since_mux = [](const ReadData& r) { return std::to_string(r.num_reads_since_mux_change); };

// Optional columns that are absent or of another type fall back to a default, where the required
// ones in the suite above give errors. The start cases show the alias rule: with both names
// present, start_sample wins in alias mode if it is uint64, and otherwise start is used.
INSTANTIATE_TEST_SUITE_P(
    ReadsTable, ColumnValues,
    ::testing::Values(
        ValueCase{"channel_u16", [](Columns&) {}, false, channel, {"1", "2", "65535"}},
        ValueCase{"channel_u32",
                  [](Columns& c) { c.set("channel", arr(arrow::uint32(), "[1, 2, 65535]")); },
                  false,
                  channel,
                  {"1", "2", "65535"}},
        ValueCase{"channel_u32_wide",
                  [](Columns& c) { c.set("channel", arr(arrow::uint32(), "[70000, 0, 4294967295]")); },
                  false,
                  channel,
                  {"70000", "0", "4294967295"}},
        ValueCase{"duplicate_channel_first_wins",
                  [](Columns& c) { c.add("channel", arr(arrow::int32(), "[9, 9, 9]")); },
                  false,
                  channel,
                  {"1", "2", "65535"}},
        ValueCase{"tracked_scale_f64_is_absent",
                  [](Columns& c) { c.set("tracked_scaling_scale", arr(arrow::float64(), "[9, 9, 9]")); },
                  false,
                  tracked_scale,
                  {"1.000000", "1.000000", "1.000000"}},
        ValueCase{"since_mux_absent",
                  [](Columns& c) { c.drop("num_reads_since_mux_change"); },
                  false,
                  since_mux,
                  {"0", "0", "0"}},
        ValueCase{"start_and_start_sample_plain",
                  [](Columns& c) { c.add("start_sample", arr(arrow::uint64(), "[1, 2, 3]")); },
                  false,
                  start,
                  {"100", "200", "18446744073709551615"}},
        ValueCase{"start_and_start_sample_alias",
                  [](Columns& c) { c.add("start_sample", arr(arrow::uint64(), "[1, 2, 3]")); },
                  true,
                  start,
                  {"1", "2", "3"}},
        ValueCase{"alias_start_sample_wrong_type_falls_back",
                  [](Columns& c) { c.add("start_sample", arr(arrow::int64(), "[1, 2, 3]")); },
                  true,
                  start,
                  {"100", "200", "18446744073709551615"}},
        ValueCase{"alias_only_start_sample",
                  [](Columns& c) { c.rename("start", "start_sample"); },
                  true,
                  start,
                  {"100", "200", "18446744073709551615"}},
        ValueCase{"open_pore_alias_preferred",
                  [](Columns& c) {
                    // open_pore_level is still in the batch, so the expected 1, 2, 3 prove that
                    // alias mode prefers the longer name.
                    c.add("predicted_scaling_open_pore_level", arr(arrow::float32(), "[1, 2, 3]"));
                  },
                  true,
                  open_pore,
                  {"1.000000", "2.000000", "3.000000"}},
        ValueCase{"open_pore_alias_ignored_without_alias_mode",
                  [](Columns& c) {
                    // The longer name is present with usable values, but without alias mode it is
                    // not looked up. The level counts as absent and gives NaN, and the batch still
                    // decodes.
                    c.drop("open_pore_level")
                        .add("predicted_scaling_open_pore_level", arr(arrow::float32(), "[1, 2, 3]"));
                  },
                  false,
                  open_pore,
                  {"nan", "nan", "nan"}},
        ValueCase{"levels_absent_were_never_measured",
                  [](Columns& c) {
                    // NaN keeps a level that was not stored apart from a stored 0. Alias mode is
                    // on here, so the other name for the open pore level is looked for as well and
                    // is not found either.
                    c.drop("open_pore_level").drop("expected_open_pore_level").drop("selected_read_level");
                  },
                  true,
                  levels,
                  {"nan nan nan", "nan nan nan", "nan nan nan"}},
        ValueCase{"levels_of_another_type_count_as_absent",
                  [](Columns& c) {
                    // The stored numbers could be converted to float, but they are not: another
                    // type is treated like a missing column. For a required column such as
                    // calibration_scale the same mismatch is an error.
                    c.set("open_pore_level", arr(arrow::float64(), "[1, 2, 3]"))
                        .set("expected_open_pore_level", arr(arrow::uint32(), "[1, 2, 3]"))
                        .set("selected_read_level", arr(arrow::int32(), "[1, 2, 3]"));
                  },
                  false,
                  levels,
                  {"nan nan nan", "nan nan nan", "nan nan nan"}},
        ValueCase{"end_reason_near_names",
                  [](Columns& c) {
                    // Texts have to match exactly: the capital in "Unknown" and the trailing space
                    // in "paused " both lead to code 0, and only "signal_positive" is recognized,
                    // as 4.
                    c.set("end_reason", dict("[0, 1, 2]", R"(["Unknown", "paused ", "signal_positive"])"));
                  },
                  false,
                  end_code,
                  {"0", "0", "4"}},
        ValueCase{"end_reason_key_outside",
                  [](Columns& c) { c.set("end_reason", dict("[-1, 3, 1]", R"(["a", "paused"])")); },
                  false,
                  end_code,
                  {"0", "0", "9"}},
        ValueCase{"run_info_by_acquisition_id",
                  [](Columns& c) { c.set("run_info", dict("[0, 1, 2]", R"(["b", "a", "c"])")); },
                  false,
                  run_info,
                  {"1", "0", "4294967295"}},
        ValueCase{"run_info_key_outside",
                  [](Columns& c) { c.set("run_info", dict("[-1, 3, 32767]", R"(["a"])")); },
                  false,
                  run_info,
                  {"4294967295", "4294967295", "4294967295"}},
        ValueCase{"pore_type_key_outside",
                  [](Columns& c) { c.set("pore_type", dict("[7, -1, 2]", R"(["a", "b", "c"])")); },
                  false,
                  pore,
                  {"", "", "c"}},
        ValueCase{"null_num_samples_reads_slot",
                  [](Columns& c) {
                    // Slots 1000, 0, 7 with the first marked null.
                    auto values = arr(arrow::uint64(), "[1000, 0, 7]");
                    // The copy has its own list of buffers, so putting in a validity bitmap leaves
                    // the source array as it was; the values themselves are shared.
                    auto data = values->data()->Copy();
                    // Arrow reads validity from the lowest bit up: bit 0 is clear, so slot 0 is
                    // null, and bits 1 and 2 are set, so slots 1 and 2 are valid.
                    uint8_t bits = 0b110;
                    data->buffers[0] = arrow::Buffer::FromString(std::string(1, static_cast<char>(bits)));
                    // Has to agree with the bitmap, because Arrow takes a stored count as given.
                    data->null_count = 1;
                    // The expected first value is 1000, the number lying under the null: the
                    // routes read the slot without regard to validity and do not turn a null into
                    // 0 or an error.
                    c.set("num_samples", arrow::MakeArray(data));
                  },
                  false,
                  samples,
                  {"1000", "0", "7"}}),
    [](const ::testing::TestParamInfo<ValueCase>& info) { return std::string(info.param.name); });

TEST(ReadsTable, RecordsOfOneBatchShareAPoreTypeText) {
  auto view = ReadsBatchView::bind(reads_columns().batch(), 0, false, runs());
  ASSERT_TRUE(view);
  // Rows 0 and 2 hold the same pore type and row 1 another, hence the order in which they are read
  // into a, b and c.
  auto a = view->read_data(0), b = view->read_data(2), c = view->read_data(1);
  ASSERT_TRUE(a && b && c);
  // Compares pointers, not texts: two equal strings stored apart would fail. A batch thus needs
  // one text per pore type, however many rows use it.
  EXPECT_EQ(a->pore_type.get(), b->pore_type.get());
  EXPECT_NE(a->pore_type.get(), c->pore_type.get());
  // Records outlive the view.
  view = fail(err::InvalidState{"released"});
  EXPECT_EQ(a->pore_type_text(), "r9");
}

TEST(ReadsTable, ViewKeepsBoundColumnsAndDictionaryLists) {
  auto view = ReadsBatchView::bind(reads_columns().batch(), 0, false, runs());
  ASSERT_TRUE(view);
  EXPECT_EQ(view->num_rows(), 3);
  // The batch has a 16-bit channel column, so that accessor is set and the 32-bit one is null.
  // Code that uses the view has to look which of the two is there.
  EXPECT_NE(view->channel_u16(), nullptr);
  EXPECT_EQ(view->channel_u32(), nullptr);
  // Holds one text per dictionary value, not per row: two texts serve three rows, and a row's key
  // is the position in this list.
  ASSERT_EQ(view->pore_type_texts().size(), 2u);
  EXPECT_EQ(*view->pore_type_texts()[1], "r10");
  // The dictionary's texts are already turned into codes, in dictionary order, so a row's key
  // leads to its code without comparing text again.
  EXPECT_EQ(view->end_reason_codes(),
            (std::vector<EndReason>{EndReason::Unknown, EndReason::SignalPositive, EndReason::Paused}));
  // This is row 2's key into the column's own dictionary, not a run index. The two need not agree:
  // in run_info_by_acquisition_id key 0 leads to run 1.
  EXPECT_EQ(view->run_info_keys().Value(2), 1);
  Columns c = reads_columns();
  c.drop("tracked_scaling_scale");
  auto partial = ReadsBatchView::bind(c.batch(), 0, false, runs());
  ASSERT_TRUE(partial);
  // A missing optional column leaves a null accessor while bind succeeds, so the pointer has to be
  // tested before use. The neighbouring shift column is bound independently of it.
  EXPECT_EQ(partial->tracked_scaling_scale(), nullptr);
  EXPECT_NE(partial->tracked_scaling_shift(), nullptr);
}

TEST(ReadsTable, ZeroRowBatchBinds) {
  // A slice of length 0 keeps the columns and their types but has no rows, so bind must not rely
  // on a first row being there.
  auto view = ReadsBatchView::bind(reads_columns().batch()->Slice(0, 0), 0, false, runs());
  ASSERT_TRUE(view) << message(view.error());
  EXPECT_EQ(view->num_rows(), 0);
}

TEST(ReadsTable, SlicedBatchDecodesItsOwnRows) {
  // A slice shares the buffers and only notes an offset, here 1, so its row 1 is row 2 of the full
  // batch. A decoder that ignored the offset would return the values of the full batch's row 1,
  // whose signal list is empty instead of {7}.
  auto batch = reads_columns().batch()->Slice(1, 2);
  auto view = ReadsBatchView::bind(batch, 0, false, runs());
  ASSERT_TRUE(view);
  ASSERT_EQ(view->num_rows(), 2);
  auto bound_row = view->read_data(1);
  auto named_row = decode_read_row(*batch, 0, 1, false, runs());
  ASSERT_TRUE(bound_row && named_row);
  EXPECT_EQ(bound_row->signal_rows, std::vector<uint64_t>{7});
  EXPECT_EQ(bound_row->read_number, 4294967295u);
  EXPECT_EQ(record_text::of(*bound_row), record_text::of(*named_row));
}

TEST(ReadsTable, RowsOutsideTheBatchAreRefused) {
  auto batch = reads_columns().batch();
  auto view = ReadsBatchView::bind(batch, 0, false, runs());
  ASSERT_TRUE(view);
  // Both numbers lie just outside the valid rows 0 to 2, and both routes must return an error for
  // them.
  for (int64_t row : {int64_t{-1}, int64_t{3}}) {
    EXPECT_FALSE(view->read_data(row));
    EXPECT_FALSE(decode_read_row(*batch, 0, row, false, runs()));
  }
}

// Offsets the structural check does not look at (those between the first
// and the last) are checked before they are used.
TEST(ReadsTable, CorruptOffsetsAreErrorsNotReads) {
  {
    Columns c = reads_columns();
    auto data = c.batch()->GetColumnByName("signal")->data()->Copy();
    // Row 0 would cover values 0 to 1000 and row 2 would run backwards from 1000 to 3. The first
    // offset, 0, and the last, 3, are right for a child of 3 values.
    int32_t offsets[] = {0, 1000, 1000, 3};  // the child holds 3 values
    // Buffer 1 of a list array holds its offsets, buffer 0 being the validity bitmap. The bytes
    // are copied into a string that the new buffer owns, so it does not depend on the local array.
    data->buffers[1] =
        arrow::Buffer::FromString(std::string(reinterpret_cast<char*>(offsets), sizeof offsets));
    c.set("signal", arrow::MakeArray(data));
    // Shows that Arrow's quick check lets the batch through, so the errors below must come from
    // the decoders' own checks.
    ASSERT_TRUE(c.batch()->Validate().ok());
    EXPECT_EQ(outcome(bound(c, false)), "Invalid field data: signal: List offsets out of range");
    EXPECT_EQ(outcome(by_name(c, false)), "Invalid field data: signal: List offsets out of range");
  }
  {
    Columns c = reads_columns();
    auto column = std::static_pointer_cast<arrow::DictionaryArray>(c.batch()->GetColumnByName("pore_type"));
    auto values = column->dictionary()->data()->Copy();  // "r9", "r10": data of 5 bytes
    // Text 0 would run from byte 0 to byte 4000, far past the 5 bytes of data, while the last
    // offset, 5, is correct.
    int32_t offsets[] = {0, 4000, 5};
    values->buffers[1] =
        arrow::Buffer::FromString(std::string(reinterpret_cast<char*>(offsets), sizeof offsets));
    // Arrow arrays are not changed in place, so a new one is built from the old type and keys and
    // the broken texts. The keys stay valid, which leaves the text offsets as the only fault.
    auto broken =
        std::make_shared<arrow::DictionaryArray>(column->type(), column->indices(), arrow::MakeArray(values));
    c.set("pore_type", broken);
    ASSERT_TRUE(c.batch()->Validate().ok());
    EXPECT_EQ(outcome(bound(c, false)), "Invalid field data: pore_type: String offsets out of range");
    EXPECT_EQ(outcome(by_name(c, false)), "Invalid field data: pore_type: String offsets out of range");
  }
}

TEST(ReadsTable, ProjectColumnsFindsFirstOfEachName) {
  Columns c = reads_columns();
  c.add("read_id",
        arr(arrow::fixed_size_binary(16), R"(["0123456789abcdef", "0123456789abcdef", "0123456789abcdef"])"));
  auto schema = c.schema();
  auto pos = project_columns(*schema, {"signal", "read_id", "calibration_scale"});
  ASSERT_TRUE(pos);
  // Positions come back in the order asked for, not in table order. The second read_id, appended
  // at the end, is passed over for the one at 0.
  EXPECT_EQ(*pos, (std::vector<int>{1, 0, 17}));
  c.drop("signal").drop("calibration_scale");
  // Two of the four names are gone; the one that comes first in the request, signal, is the one
  // reported.
  auto missing =
      project_columns(*c.schema(), {"read_id", "signal", "calibration_offset", "calibration_scale"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Missing required field: signal");
  // Names match by exact letter case and full length; -1 means that there is no such column.
  EXPECT_EQ(find_column(*c.schema(), "Read_id"), -1);
  EXPECT_EQ(find_column(*c.schema(), "read_i"), -1);
}

TEST(ReadsTable, RowLevelFaultsBindThenFailEveryRow) {
  struct Case {
    const char* column;
    std::shared_ptr<arrow::Array> array;
    const char* message;
  };
  Case cases[] = {
      {"signal", arr(arrow::list(arrow::uint32()), "[[1], [], [2]]"),
       "Invalid field data: signal: Expected UInt64Array values"},
      {"read_id", arr(arrow::fixed_size_binary(8), R"(["01234567", "01234567", "01234567"])"),
       "Invalid UUID: read id is 8 bytes long, not 16"},
  };
  for (const auto& c : cases) {
    Columns cols = reads_columns();
    cols.set(c.column, c.array);
    auto view = ReadsBatchView::bind(cols.batch(), 0, false, runs());
    // Bind accepts both faults because the outer types are right, a list and a fixed-size binary.
    // The item type and the width are looked at when a row is read, so a successful bind does not
    // promise that rows decode.
    ASSERT_TRUE(view) << c.column;
    // Row 1 of the signal case is an empty list and must fail too: the item type is checked even
    // where no item would be read.
    for (int64_t row = 0; row < 3; ++row) {
      auto r = view->read_data(row);
      ASSERT_FALSE(r) << c.column << " row " << row;
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

// The open check requires exactly the columns without which every route
// refuses a batch, and names the one bind names: for each table lacking one
// or two columns of the writer's layout, the check fails when, and only
// when, both routes in both modes fail, with bind's message without alias mode.
TEST(ReadsTable, RequiredColumnsAreThoseEveryRouteRequiresInBindsOrder) {
  const std::vector<std::string> names = reads_columns().schema()->field_names();
  ASSERT_TRUE(check_required_columns(*reads_columns().schema()));
  int refused = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    // Starting j at i makes the first round drop a single column and the later ones a pair, with
    // no pair tried twice.
    for (size_t j = i; j < names.size(); ++j) {
      SCOPED_TRACE(names[i] + ", " + names[j]);
      Columns c = reads_columns();
      c.drop(names[i]);
      if (j != i) c.drop(names[j]);
      Status checked = check_required_columns(*c.schema());
      // The same verdict from the names alone, as the counting routes ask.
      const std::vector<std::string> owned = c.schema()->field_names();
      // These views point into the strings of owned, which therefore has to outlive them.
      const std::vector<std::string_view> listed(owned.begin(), owned.end());
      Status by_names = check_required_columns(listed);
      // Compares the messages as well as the verdicts, so both overloads must also name the same
      // missing column.
      EXPECT_EQ(by_names ? "ok" : message(by_names.error()), checked ? "ok" : message(checked.error()));
      if (checked) {
        for (bool alias : {false, true}) {
          EXPECT_EQ(outcome(bound(c, alias)), "ok");
          EXPECT_EQ(outcome(by_name(c, alias)), "ok");
        }
        continue;
      }
      ++refused;
      // Compared without alias mode because bind in alias mode calls a missing start
      // "start_sample/start", which the check does not. The loop below therefore asks only that
      // decoding fails.
      EXPECT_EQ(message(checked.error()), outcome(bound(c, false)));
      for (bool alias : {false, true}) {
        EXPECT_NE(outcome(bound(c, alias)), "ok");
        EXPECT_NE(outcome(by_name(c, alias)), "ok");
      }
    }
  }
  // Without this the test would also pass if no column were required and the refusal branch had
  // not run once.
  EXPECT_GT(refused, 0);
}

TEST(ReadsTable, RequiredColumnsAreFoundByExactNameOnly) {
  Columns c = reads_columns();
  c.rename("start", "start_sample");  // read in its place in alias mode
  // The check is not told the mode, so it accepts start_sample in place of start. Without alias
  // mode the decoders still refuse such a table, as only_start_sample_without_alias shows.
  EXPECT_TRUE(check_required_columns(*c.schema()));
  c.rename("start_sample", "Start");
  auto missing = check_required_columns(*c.schema());
  ASSERT_FALSE(missing);
  EXPECT_EQ(message(missing.error()), "Missing required field: start");
  // Another type is the decoders' to refuse.
  Columns retyped = reads_columns();
  retyped.set("well", arr(arrow::uint16(), "[1, 2, 3]"));
  // Passing here does not mean that the table decodes: the well_u16 case shows both routes
  // refusing this very column.
  EXPECT_TRUE(check_required_columns(*retyped.schema()));
  // Names compare as whole byte strings: neither a prefix nor a longer name is the column.
  std::vector<std::string_view> names(std::begin(kRequiredReadsColumns), std::end(kRequiredReadsColumns));
  EXPECT_TRUE(check_required_columns(names));
  // Takes out the true name, so that the near name added in the loop is the only candidate for it.
  std::erase(names, "well");
  for (std::string_view near : {"wel", "well ", "wellwell", "Well"}) {
    names.push_back(near);
    auto refused = check_required_columns(names);
    ASSERT_FALSE(refused) << near;
    EXPECT_EQ(message(refused.error()), "Missing required field: well");
    // Removes the near name again, so that the next one is tried on its own.
    names.pop_back();
  }
}
