// Test tables: a reads-table batch and a run-information batch with every
// column in the writer's types, to be varied column by column.
#pragma once

#include "arrow_batches.hpp"

namespace testing_arrow {

// Three rows in the writer's layout, every column with distinct values.
inline Columns reads_columns() {
  // The last row carries the largest value of several integer types, such as 4294967295 for
  // read_number and 255 for well, so a column read with too narrow or a signed type shows up. The
  // middle row has an empty signal list and num_samples 0.
  Columns c;
  // The ids are 16 characters taken as 16 raw bytes, not as hex digits. Each array needs exactly
  // three entries, because batch() takes its row count from this first column. The dictionary
  // columns use int16 keys: run_info keys 0, 0, 1 read as a, a, b, so two reads share a run.
  c.add("read_id",
        arr(arrow::fixed_size_binary(16), R"(["0123456789abcdef", "fedcba9876543210", "AAAAAAAAAAAAAAAA"])"))
      .add("signal", arr(arrow::list(arrow::uint64()), "[[0, 1], [], [7]]"))
      .add("read_number", arr(arrow::uint32(), "[10, 11, 4294967295]"))
      .add("start", arr(arrow::uint64(), "[100, 200, 18446744073709551615]"))
      .add("median_before", arr(arrow::float32(), "[1.5, 2.5, 3.5]"))
      .add("num_minknow_events", arr(arrow::uint64(), "[5, 6, 7]"))
      .add("tracked_scaling_scale", arr(arrow::float32(), "[2, 3, 4]"))
      .add("tracked_scaling_shift", arr(arrow::float32(), "[0.5, 0.25, 0.125]"))
      .add("predicted_scaling_scale", arr(arrow::float32(), "[5, 6, 7]"))
      .add("predicted_scaling_shift", arr(arrow::float32(), "[-1, -2, -3]"))
      .add("num_reads_since_mux_change", arr(arrow::uint32(), "[8, 9, 10]"))
      .add("time_since_mux_change", arr(arrow::float32(), "[11, 12, 13]"))
      .add("num_samples", arr(arrow::uint64(), "[1000, 0, 7]"))
      .add("channel", arr(arrow::uint16(), "[1, 2, 65535]"))
      .add("well", arr(arrow::uint8(), "[1, 2, 255]"))
      .add("pore_type", dict("[0, 1, 0]", R"(["r9", "r10"])"))
      .add("calibration_offset", arr(arrow::float32(), "[-237, 1, 2]"))
      .add("calibration_scale", arr(arrow::float32(), "[0.5, 0.25, 0.75]"))
      .add("end_reason", dict("[0, 1, 2]", R"(["unknown", "signal_positive", "paused"])"))
      .add("end_reason_forced", arr(arrow::boolean(), "[false, true, false]"))
      .add("run_info", dict("[0, 0, 1]", R"(["a", "b"])"))
      .add("open_pore_level", arr(arrow::float32(), "[20, 21, 22]"))
      .add("expected_open_pore_level", arr(arrow::float32(), "[30, 31, 32]"))
      .add("selected_read_level", arr(arrow::float32(), "[40, 41, 42]"));
  // Each call builds a fresh set, so a test can set, drop or rename columns without affecting
  // another test.
  return c;
}

// Milliseconds since the epoch, so the -5 used below lies 5 ms before it and shows whether
// negative times survive.
inline const auto kTsMs = arrow::timestamp(arrow::TimeUnit::MILLI, "UTC");
// In the JSON below a map is a list of [key, value] pairs, and [] is an empty map rather than a
// null.
inline const auto kTextMap = arrow::map(arrow::utf8(), arrow::utf8());

// Two rows in the real files' column order.
inline Columns run_info_columns() {
  Columns c;
  // Builds a two-row text column by pasting both values between quotes: text("exp", "") gives
  // ["exp", ""]. Nothing is escaped, so the values must not contain quotes or backslashes.
  auto text = [](const char* a, const char* b) {
    return arr(arrow::utf8(), std::string("[\"") + a + "\", \"" + b + "\"]");
  };
  // The first row looks like ordinary data. The second holds the edge cases: a negative start
  // time, the int16 limits 32767 and -32768, the uint16 limit 65535, an empty experiment name and
  // an empty context_tags map. The tracking_id maps differ in size, two entries and then one, so
  // entries assigned to the wrong row are noticed.
  c.add("acquisition_id", text("acq0", "acq1"))
      .add("acquisition_start_time", arr(kTsMs, "[1603777310000, -5]"))
      .add("adc_max", arr(arrow::int16(), "[2047, 32767]"))
      .add("adc_min", arr(arrow::int16(), "[-2048, -32768]"))
      .add("context_tags", arr(kTextMap, R"([[["k", "v"]], []])"))
      .add("experiment_name", text("exp", ""))
      .add("flow_cell_id", text("PAF25452", "x"))
      .add("flow_cell_product_code", text("FLO-PRO002", "y"))
      .add("protocol_name", text("proto", "z"))
      .add("protocol_run_id", text("run", "w"))
      .add("protocol_start_time", arr(kTsMs, "[7, 8]"))
      .add("sample_id", text("NA12878", "s"))
      .add("sample_rate", arr(arrow::uint16(), "[4000, 65535]"))
      .add("sequencing_kit", text("sqk", "k"))
      .add("sequencer_position", text("3A", "p"))
      .add("sequencer_position_type", text("promethion", "t"))
      .add("software", text("sw", "v"))
      .add("system_name", text("sys", "n"))
      .add("system_type", text("type", "u"))
      .add("tracking_id", arr(kTextMap, R"([[["asic", "1"], ["run", "r"]], [["x", "y"]]])"));
  // Every column has two entries; a replacement passed to set() needs two as well if the batch is
  // to stay valid.
  return c;
}

}  // namespace testing_arrow
