// Read metadata as typed columns: the whole reads table column by column, or
// decoded records turned into columns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/pod5/reader/file_reader.hpp"
#include "core/pod5/reads_table.hpp"
#include "core/util/read_id.hpp"
#include "core/util/result.hpp"

namespace marrowfin {

// Read metadata as 23 typed columns, one growable sequence per column in
// export order.
struct ReadColumns {
  std::vector<ReadId> read_id;
  std::vector<uint32_t> read_number;
  std::vector<uint64_t> start_sample;
  std::vector<uint32_t> channel;
  std::vector<uint8_t> well;
  std::vector<const std::string*> pore_type;  // shared texts, kept alive by `texts`
  std::vector<float> calibration_offset, calibration_scale, median_before;
  std::vector<uint8_t> end_reason;
  std::vector<uint8_t> end_reason_forced;
  std::vector<uint32_t> run_info_index;
  std::vector<uint64_t> num_minknow_events, num_samples;
  std::vector<float> tracked_scaling_scale, tracked_scaling_shift, predicted_scaling_scale,
      predicted_scaling_shift;
  std::vector<uint32_t> num_reads_since_mux_change;
  std::vector<float> time_since_mux_change, open_pore_level, expected_open_pore_level, selected_read_level;
  std::vector<SharedText> texts;  // owners of the pore-type texts

  // Room for `n` rows in all; called once, before the rows are appended.
  void reserve(size_t n);
};

// Every row of the file's reads table, batch by batch through the bound
// columns of ReadsBatchView (a batch that cannot be bound is an error).
Result<ReadColumns> read_columns(const FileReader& file);

// The columns of decoded records, in their order.
ReadColumns read_columns_of(const std::vector<ReadData>& records);

}  // namespace marrowfin
