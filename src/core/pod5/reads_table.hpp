// The reads table: its columns, the ReadData record, end reasons, and the two
// routes that decode rows (a bound batch view, and one row by column name).
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include "core/pod5/arrow_columns.hpp"
#include "core/pod5/read_origin.hpp"
#include "core/pod5/run_keys.hpp"
#include "core/pod5/run_lookup.hpp"
#include "core/util/read_id.hpp"
#include "core/util/result.hpp"

namespace marrowfin {

enum class EndReason : uint8_t {
  Unknown = 0,
  MuxChange = 1,
  UnblockMuxChange = 2,
  DataServiceUnblockMuxChange = 3,
  SignalPositive = 4,
  SignalNegative = 5,
  ApiRequest = 6,
  DeviceDataError = 7,
  AnalysisConfigChange = 8,
  Paused = 9,
};
inline constexpr int kEndReasonCount = 10;

// InvalidUuid for a read_id column whose values are not 16 bytes wide.
Pod5Error read_id_width_error(int32_t width);

// InvalidField for a slot marked null in `column` at `row` of reads batch
// `batch`: a null read_id, run_info or end_reason names no read, run or
// reason, so every route refuses it rather than read the value stored under it.
Pod5Error null_slot_error(std::string_view column, uint64_t batch, int64_t row);

// InvalidField for a run_info or end_reason key at `row` of reads batch
// `batch` that names dictionary entry `key`, marked null: refused as a null
// key is, rather than read the text stored under it.
Pod5Error null_entry_error(std::string_view column, int16_t key, uint64_t batch, int64_t row);

// The position of the reads table's read_id column in `schema`: MissingField
// without one, InvalidField when several columns carry that name (which of
// them holds the reads' ids cannot be told), so that every route refuses
// such a table alike.
Result<int> read_id_position(const arrow::Schema& schema);
// The same over the column names of a schema, in order.
Result<int> read_id_position(std::span<const std::string_view> names);

// The columns every decoding route requires, in the order in which
// ReadsBatchView::bind resolves them without alias mode; `start` stands for
// itself or its alias `start_sample`.
inline constexpr std::string_view kRequiredReadsColumns[] = {
    "start", "pore_type", "end_reason", "run_info", "read_id", "signal", "read_number", "median_before",
    "num_minknow_events", "num_samples", "channel", "well", "calibration_offset", "calibration_scale",
    "end_reason_forced"};

// Success when `schema` holds a column of each required name (or
// `start_sample` in place of `start`, which the alias-mode routes read);
// else MissingField with the first name it lacks in the order above, the
// error iteration gives for such a table. Names only: a column of another
// type is left to the decoders to refuse.
Status check_required_columns(const arrow::Schema& schema);
// The same over the column names of a schema, in any order.
Status check_required_columns(std::span<const std::string_view> names);

// The exact name of a code ("unknown" ... "paused").
std::string_view end_reason_name(EndReason code);
// The code whose name equals `name` exactly; any other text gives Unknown.
EndReason end_reason_from_name(std::string_view name);

using SharedText = std::shared_ptr<const std::string>;

// A value never measured or never given: NaN, as the format's readers and
// writers take it, so that it never passes for a measured 0 or 1.
inline constexpr float kNotMeasured = std::numeric_limits<float>::quiet_NaN();

// What a level column the file lacks reads as (open_pore_level,
// expected_open_pore_level, selected_read_level): most acquisition software
// writes none of them, and a level never measured must not pass for a level
// of 0, nor become one in a copy.
inline constexpr float kLevelNotMeasured = kNotMeasured;

struct ReadData {
  ReadId read_id;
  uint32_t read_number = 0;
  uint64_t start_sample = 0;
  uint32_t channel = 0;
  uint8_t well = 0;
  SharedText pore_type;  // never null once decoded or constructed
  float calibration_offset = 0.0f;
  float calibration_scale = 1.0f;
  float median_before = 0.0f;
  EndReason end_reason = EndReason::Unknown;
  bool end_reason_forced = false;
  // The position in the file's run table of the first run whose acquisition
  // id is the row's run_info text; kNoRun when none is.
  uint32_t run_info_index = 0;
  uint64_t num_minknow_events = 0;
  // A record made by hand leaves the four scaling estimates and the three
  // levels not measured; the decoders set each of them from its row.
  float tracked_scaling_scale = kNotMeasured;
  float tracked_scaling_shift = kNotMeasured;
  float predicted_scaling_scale = kNotMeasured;
  float predicted_scaling_shift = kNotMeasured;
  uint32_t num_reads_since_mux_change = 0;
  float time_since_mux_change = 0.0f;
  uint64_t num_samples = 0;
  float open_pore_level = kNotMeasured;
  float expected_open_pore_level = kNotMeasured;
  float selected_read_level = kNotMeasured;
  std::vector<uint64_t> signal_rows;
  // Set on a record a reader hands out; none on one made by hand. Not a
  // field of the reads table: nothing shows it or writes it.
  std::shared_ptr<const ReadOrigin> origin;

  const std::string& pore_type_text() const;
};

// Schema positions of `names` (first field of each exact name), or
// MissingField with the first name the schema lacks.
Result<std::vector<int>> project_columns(const arrow::Schema& schema, const std::vector<std::string>& names);

// One reads-table record batch with its columns resolved once by name and
// Arrow type. Shares the batch's buffers; builds only the two dictionary lists.
//
// Both routes read raw buffers: a batch from a file must have passed the
// structural check of read_record_batch (every batch of reads_batch has).
// Offsets and dictionary keys are checked row by row. Both find a read's run
// in `runs`, the lookup of the file's run table. `batch_index`, the batch's
// place in the table, is for messages.
class ReadsBatchView {
 public:
  static Result<ReadsBatchView> bind(const std::shared_ptr<arrow::RecordBatch>& batch, uint64_t batch_index,
                                     bool alias_mode, const RunLookup& runs);

  int64_t num_rows() const { return read_ids_->length(); }
  Result<ReadData> read_data(int64_t row) const;

  // Whether any of read_id, run_info, end_reason and pore_type holds a slot
  // marked null, or the run_info or end_reason dictionary an entry marked
  // null, from the null counts: false for every batch a writer makes, so
  // rows are then read without looking at validity.
  bool has_null_links() const { return null_links_; }
  // Refuses `row` when its end_reason, run_info or read_id slot (in this
  // order) is marked null, or its end_reason or run_info key names a
  // dictionary entry marked null; asked only when has_null_links().
  Status check_null_links(int64_t row) const;

  // Bound columns, for whole-column export.
  const arrow::FixedSizeBinaryArray& read_ids() const { return *read_ids_; }
  const arrow::UInt32Array& read_number() const { return *read_number_; }
  const arrow::UInt64Array& start() const { return *start_; }
  // Exactly one of the two channel columns is set.
  const arrow::UInt32Array* channel_u32() const { return channel_u32_.get(); }
  const arrow::UInt16Array* channel_u16() const { return channel_u16_.get(); }
  const arrow::UInt8Array& well() const { return *well_; }
  const arrow::Int16Array& pore_type_keys() const { return *pore_type_keys_; }
  // By key; "" for an entry marked null (no pore type, as a null key).
  const std::vector<SharedText>& pore_type_texts() const { return pore_type_texts_; }
  const arrow::Int16Array& end_reason_keys() const { return *end_reason_keys_; }
  const std::vector<EndReason>& end_reason_codes() const { return end_reason_codes_; }
  const arrow::Int16Array& run_info_keys() const { return *run_info_keys_; }
  // The run of each run_info key (RunKeyMap). A row whose key names an entry
  // marked null is refused by check_null_links before its run is asked.
  const RunKeyMap& run_info_runs() const { return run_info_runs_; }
  const arrow::FloatArray& calibration_offset() const { return *calibration_offset_; }
  const arrow::FloatArray& calibration_scale() const { return *calibration_scale_; }
  const arrow::FloatArray& median_before() const { return *median_before_; }
  const arrow::UInt64Array& num_minknow_events() const { return *num_minknow_events_; }
  const arrow::UInt64Array& num_samples() const { return *num_samples_; }
  const arrow::BooleanArray& end_reason_forced() const { return *end_reason_forced_; }
  // Optional columns: nullptr when absent (or of another type).
  const arrow::FloatArray* tracked_scaling_scale() const { return tracked_scaling_scale_.get(); }
  const arrow::FloatArray* tracked_scaling_shift() const { return tracked_scaling_shift_.get(); }
  const arrow::FloatArray* predicted_scaling_scale() const { return predicted_scaling_scale_.get(); }
  const arrow::FloatArray* predicted_scaling_shift() const { return predicted_scaling_shift_.get(); }
  const arrow::UInt32Array* num_reads_since_mux_change() const { return num_reads_since_mux_change_.get(); }
  const arrow::FloatArray* time_since_mux_change() const { return time_since_mux_change_.get(); }
  const arrow::FloatArray* open_pore_level() const { return open_pore_level_.get(); }
  const arrow::FloatArray* expected_open_pore_level() const { return expected_open_pore_level_.get(); }
  const arrow::FloatArray* selected_read_level() const { return selected_read_level_.get(); }

 private:
  std::shared_ptr<arrow::UInt64Array> start_;
  std::shared_ptr<arrow::FloatArray> open_pore_level_;
  std::shared_ptr<arrow::Int16Array> pore_type_keys_;
  std::vector<SharedText> pore_type_texts_;
  std::shared_ptr<arrow::Int16Array> end_reason_keys_;
  std::vector<EndReason> end_reason_codes_;
  std::shared_ptr<arrow::Int16Array> run_info_keys_;
  RunKeyMap run_info_runs_;
  // The end_reason and run_info dictionaries when they hold an entry marked
  // null; nullptr otherwise (every batch a writer makes).
  std::shared_ptr<arrow::Array> end_reason_null_entries_;
  std::shared_ptr<arrow::Array> run_info_null_entries_;
  std::shared_ptr<arrow::FixedSizeBinaryArray> read_ids_;
  std::shared_ptr<arrow::ListArray> signal_;
  std::shared_ptr<arrow::UInt32Array> read_number_;
  std::shared_ptr<arrow::FloatArray> median_before_;
  std::shared_ptr<arrow::UInt64Array> num_minknow_events_;
  std::shared_ptr<arrow::FloatArray> tracked_scaling_scale_;
  std::shared_ptr<arrow::FloatArray> tracked_scaling_shift_;
  std::shared_ptr<arrow::FloatArray> predicted_scaling_scale_;
  std::shared_ptr<arrow::FloatArray> predicted_scaling_shift_;
  std::shared_ptr<arrow::UInt32Array> num_reads_since_mux_change_;
  std::shared_ptr<arrow::FloatArray> time_since_mux_change_;
  std::shared_ptr<arrow::UInt64Array> num_samples_;
  std::shared_ptr<arrow::UInt32Array> channel_u32_;
  std::shared_ptr<arrow::UInt16Array> channel_u16_;
  std::shared_ptr<arrow::UInt8Array> well_;
  std::shared_ptr<arrow::FloatArray> calibration_offset_;
  std::shared_ptr<arrow::FloatArray> calibration_scale_;
  std::shared_ptr<arrow::BooleanArray> end_reason_forced_;
  std::shared_ptr<arrow::FloatArray> expected_open_pore_level_;
  std::shared_ptr<arrow::FloatArray> selected_read_level_;
  uint64_t batch_index_ = 0;
  bool null_links_ = false;  // has_null_links()
};

// Decodes one row of reads batch `batch_index`, resolving every column by
// name for that row alone. The run_info, end_reason and pore_type columns
// are required as the bound route requires them, with its errors; so are the
// row's null slots and null dictionary entries refused, and a null pore_type
// (key or entry) read as "", as the bound route does.
Result<ReadData> decode_read_row(const arrow::RecordBatch& batch, uint64_t batch_index, int64_t row,
                                 bool alias_mode, const RunLookup& runs);

}  // namespace marrowfin
