// One-line texts of decoded records, for comparing whole records at once.
// tests/cpp/gen_fixtures.py writes the same form from pyarrow's reading.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/pod5/reads_table.hpp"
#include "core/pod5/run_info.hpp"

namespace record_text {

// Two lower-case digits per byte. Reading through unsigned char matters: a negative char from a
// byte of 0x80 or more would index before the digit table.
inline std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Texts as "x" + hex, so that empty texts and blanks survive.
inline std::string text(std::string_view s) {
  // "r9" becomes x7239 and an empty text just "x", so a field is never blank and never holds the
  // space that separates fields.
  std::string out = "x";
  out += hex(s);
  return out;
}

// Floats as their bit patterns.
inline std::string bits(float f) {
  uint32_t u;
  // Comparing bits makes the match exact: 0.0 and -0.0 differ, while a NaN equals another with the
  // same bits. 1.0 prints as 3f800000.
  std::memcpy(&u, &f, 4);
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", u);
  return buf;
}

// An unordered_map has no fixed iteration order, so the entries are sorted to give equal maps
// equal texts. Keys and values are in hex, so '=' and ',' occur only as separators: {"k": "v"}
// gives m:6b=76, an empty map "m:".
inline std::string map_text(const std::unordered_map<std::string, std::string>& m) {
  std::vector<std::string> entries;
  for (const auto& [k, v] : m) entries.push_back(hex(k) + "=" + hex(v));
  std::sort(entries.begin(), entries.end());
  std::string out = "m:";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ',';
    out += entries[i];
  }
  return out;
}

// Fields are told apart by position alone, so adding, dropping or moving one here needs the same
// change in gen_fixtures.py.
inline std::string of(const marrowfin::ReadData& r) {
  // The prefix keeps the field present when a read has no signal rows: rows 0 and 1 give r:0,1,
  // none gives r:.
  std::string rows = "r:";
  for (size_t i = 0; i < r.signal_rows.size(); ++i) {
    if (i) rows += ',';
    rows += std::to_string(r.signal_rows[i]);
  }
  // The length is passed explicitly because an id may contain zero bytes, which would otherwise
  // end the string.
  std::string id(reinterpret_cast<const char*>(r.read_id.bytes.data()), 16);
  std::vector<std::string> parts = {
      hex(id),
      std::to_string(r.read_number),
      std::to_string(r.start_sample),
      std::to_string(r.channel),
      std::to_string(r.well),
      text(r.pore_type_text()),
      bits(r.calibration_offset),
      bits(r.calibration_scale),
      bits(r.median_before),
      std::to_string(static_cast<int>(r.end_reason)),
      r.end_reason_forced ? "1" : "0",
      std::to_string(r.run_info_index),
      std::to_string(r.num_minknow_events),
      bits(r.tracked_scaling_scale),
      bits(r.tracked_scaling_shift),
      bits(r.predicted_scaling_scale),
      bits(r.predicted_scaling_shift),
      std::to_string(r.num_reads_since_mux_change),
      bits(r.time_since_mux_change),
      std::to_string(r.num_samples),
      bits(r.open_pore_level),
      bits(r.expected_open_pore_level),
      bits(r.selected_read_level),
      rows,
  };
  // The leading word names the kind of record, so a read's line can't equal a run_info line.
  std::string out = "read";
  for (const auto& p : parts) out += " " + p;
  return out;
}

// Strings go through text() and the two maps through map_text(), so free text with blanks can't
// shift the later fields. As with reads, the order is part of the format.
inline std::string of(const marrowfin::RunInfo& r) {
  std::vector<std::string> parts = {
      text(r.acquisition_id),
      std::to_string(r.acquisition_start_time),
      std::to_string(r.adc_max),
      std::to_string(r.adc_min),
      text(r.experiment_name),
      text(r.flow_cell_id),
      text(r.flow_cell_product_code),
      text(r.protocol_name),
      text(r.protocol_run_id),
      std::to_string(r.protocol_start_time),
      text(r.sample_id),
      std::to_string(r.sample_rate),
      text(r.sequencing_kit),
      text(r.sequencer_position),
      text(r.sequencer_position_type),
      text(r.software),
      text(r.system_name),
      text(r.system_type),
      map_text(r.context_tags),
      map_text(r.tracking_id),
  };
  std::string out = "run_info";
  for (const auto& p : parts) out += " " + p;
  return out;
}

}  // namespace record_text
