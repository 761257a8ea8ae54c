// The reads table of a written POD5 file. Reads wait as columns until close;
// the whole table is then written with the file's final dictionaries, cut
// into record batches of a fixed number of reads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <arrow/io/interfaces.h>
#include <arrow/type.h>

#include "core/pod5/reads_table.hpp"
#include "core/pod5/run_info.hpp"
#include "core/pod5/writer/table_conventions.hpp"
#include "core/util/result.hpp"

namespace marrowfin {

// A dictionary key is a signed 16-bit number, and the value list's length
// must fit it too.
inline constexpr size_t kMaxDictionaryValues = 32767;

// The error of a dictionary that would outgrow its keys.
Pod5Error dictionary_full();

// Distinct texts in the order first registered; a text's key is its position.
class DictionaryValues {
 public:
  // The key of `text`, registering it when new.
  int16_t key_of(std::string_view text);
  bool contains(std::string_view text) const { return index_.contains(std::string(text)); }
  size_t size() const { return values_.size(); }
  const std::vector<std::string>& values() const { return values_; }

 private:
  std::vector<std::string> values_;
  std::unordered_map<std::string, int16_t> index_;
};

// The 24 fields, non-nullable, without schema metadata.
std::shared_ptr<arrow::Schema> reads_table_schema();

// Queued reads, one vector per column. Signal rows are global signal-table
// row numbers; run-information keys are resolved when the table is written.
class ReadsColumns {
 public:
  size_t size() const { return read_number_.size(); }
  void append(const ReadData& r, int16_t pore_type_key, int16_t end_reason_key, std::span<const uint64_t> rows);

  // Writes the whole table as an IPC file at `target`'s position: the three
  // dictionaries, then record batches of `batch_size` reads (fewer when a
  // batch would reference 2^31 signal rows).
  Status write_table(arrow::io::OutputStream* target, const TableIdentity& identity, uint32_t batch_size,
                     const DictionaryValues& pore_types, const DictionaryValues& end_reasons,
                     const std::vector<RunInfo>& run_infos) const;

 private:
  std::vector<uint8_t> read_id_;  // 16 bytes per read
  std::vector<uint64_t> rows_;    // every read's signal rows, in read order
  std::vector<uint64_t> row_end_;  // end of each read's rows within rows_
  std::vector<uint32_t> read_number_;
  std::vector<uint64_t> start_;
  std::vector<float> median_before_;
  std::vector<uint64_t> num_minknow_events_;
  std::vector<float> tracked_scaling_scale_;
  std::vector<float> tracked_scaling_shift_;
  std::vector<float> predicted_scaling_scale_;
  std::vector<float> predicted_scaling_shift_;
  std::vector<uint32_t> num_reads_since_mux_change_;
  std::vector<float> time_since_mux_change_;
  std::vector<uint64_t> num_samples_;
  std::vector<uint16_t> channel_;
  std::vector<uint8_t> well_;
  std::vector<int16_t> pore_type_;
  std::vector<float> calibration_offset_;
  std::vector<float> calibration_scale_;
  std::vector<int16_t> end_reason_;
  std::vector<uint8_t> end_reason_forced_;
  std::vector<uint32_t> run_info_index_;
  std::vector<float> open_pore_level_;
  std::vector<float> expected_open_pore_level_;
  std::vector<float> selected_read_level_;
};

// The run_info dictionary for `run_infos` and reads whose largest
// run_info_index is `max_index`: every acquisition id in order, duplicates
// kept, then the empty text when some read has no run info and no run info
// has an empty id. `empty_key` receives the key of the empty text (or -1).
std::vector<std::string> run_info_dictionary(const std::vector<RunInfo>& run_infos, bool reads_without_run_info,
                                             int32_t& empty_key);

}  // namespace marrowfin
