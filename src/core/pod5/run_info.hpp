// The run-information table: one RunInfo record per acquisition run.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/pod5/footer.hpp"
#include "core/util/result.hpp"

namespace marrowfin {

struct RunInfo {
  std::string acquisition_id;
  int64_t acquisition_start_time = 0;  // ms since the Unix epoch
  int16_t adc_max = 0;
  int16_t adc_min = 0;
  std::string experiment_name;
  std::string flow_cell_id;
  std::string flow_cell_product_code;
  std::string protocol_name;
  std::string protocol_run_id;
  int64_t protocol_start_time = 0;  // ms since the Unix epoch
  std::string sample_id;
  uint16_t sample_rate = 0;  // Hz
  std::string sequencing_kit;
  std::string sequencer_position;
  std::string sequencer_position_type;
  std::string software;
  std::string system_name;
  std::string system_type;
  std::unordered_map<std::string, std::string> context_tags;
  std::unordered_map<std::string, std::string> tracking_id;

  RunInfo clone() const { return *this; }  // deep copy
  friend bool operator==(const RunInfo&, const RunInfo&) = default;  // maps compared as maps
};

// Decodes the first run-information table listed in `contents` (an empty
// list when there is none). Reads only `file[0, size)`; keeps nothing.
Result<std::vector<RunInfo>> read_run_info_table(const uint8_t* file, uint64_t size,
                                                 const std::vector<EmbeddedFile>& contents);

}  // namespace marrowfin
