/*
 * Turns the run-information table embedded in a file into a list of RunInfo records.
 * read_run_info_table finds the table, checks its bounds, copies its bytes and walks the Arrow
 * batches. Columns are resolved by name once per batch into RunInfoColumns, then decode_row builds
 * one record per row through text_at and map_at. The first error ends the whole read, so a caller
 * gets the full list or none of it. Texts are copied into the records, which therefore do not
 * depend on the batches.
 */
#include "core/pod5/run_info.hpp"

#include <array>
#include <cstring>

#include <arrow/array.h>

#include "core/pod5/arrow_columns.hpp"
#include "core/pod5/arrow_pool.hpp"
#include "core/pod5/ipc/arrow_reader.hpp"

namespace marrowfin {
namespace {

using TextMap = std::unordered_map<std::string, std::string>;

// The unit matters because decode_row stores the raw count as milliseconds without converting it.
// The cast is valid only after the type id has matched, so the order of the two tests must stay.
bool is_ms_timestamp(const arrow::DataType& t) {
  return t.id() == arrow::Type::TIMESTAMP &&
         static_cast<const arrow::TimestampType&>(t).unit() == arrow::TimeUnit::MILLI;
}

// Both child types must be checked here, because map_at casts the keys and items to StringArray
// with no check of its own.
bool is_text_map(const arrow::DataType& t) {
  if (t.id() != arrow::Type::MAP) return false;
  const auto& map = static_cast<const arrow::MapType&>(t);
  return map.key_type()->id() == arrow::Type::STRING && map.item_type()->id() == arrow::Type::STRING;
}

const auto is_utf8 = type_is(arrow::Type::STRING);

// The optional text columns and the record fields they fill.
struct TextField {
  const char* name;
  std::string RunInfo::*member;
};
// Position k here is also position k of RunInfoColumns::texts: resolve fills the slots and
// decode_row reads them in this order. A new text field needs an entry here and a larger array
// size, with no change to either loop.
constexpr std::array<TextField, 12> kOptionalTexts = {{
    {"experiment_name", &RunInfo::experiment_name},
    {"flow_cell_id", &RunInfo::flow_cell_id},
    {"flow_cell_product_code", &RunInfo::flow_cell_product_code},
    {"protocol_name", &RunInfo::protocol_name},
    {"protocol_run_id", &RunInfo::protocol_run_id},
    {"sample_id", &RunInfo::sample_id},
    {"sequencing_kit", &RunInfo::sequencing_kit},
    {"sequencer_position", &RunInfo::sequencer_position},
    {"sequencer_position_type", &RunInfo::sequencer_position_type},
    {"software", &RunInfo::software},
    {"system_name", &RunInfo::system_name},
    {"system_type", &RunInfo::system_type},
}};

// A run-information batch with its columns resolved. The required columns
// are resolved in the order in which a row's fields are read, so the first
// fault reported is that of the first field read.
struct RunInfoColumns {
  std::shared_ptr<arrow::MapArray> context_tags;
  std::shared_ptr<arrow::MapArray> tracking_id;
  std::shared_ptr<arrow::StringArray> acquisition_id;
  std::shared_ptr<arrow::TimestampArray> acquisition_start_time;
  std::shared_ptr<arrow::Int16Array> adc_max;
  std::shared_ptr<arrow::Int16Array> adc_min;
  std::shared_ptr<arrow::TimestampArray> protocol_start_time;
  std::shared_ptr<arrow::UInt16Array> sample_rate;
  std::array<std::shared_ptr<arrow::StringArray>, kOptionalTexts.size()> texts;

  static Result<RunInfoColumns> resolve(const arrow::RecordBatch& b) {
    RunInfoColumns c;
    // Columns fetched without MF_TRY_ASSIGN are ones the table may lack: a null pointer is kept
    // and later read as an empty map, an empty text or 0.
    c.context_tags = column_as<arrow::MapArray>(b, "context_tags", is_text_map);
    c.tracking_id = column_as<arrow::MapArray>(b, "tracking_id", is_text_map);
    MF_TRY_ASSIGN(c.acquisition_id,
                  required_column<arrow::StringArray>(b, "acquisition_id", is_utf8, "Expected StringArray"));
    MF_TRY_ASSIGN(c.acquisition_start_time,
                  required_column<arrow::TimestampArray>(b, "acquisition_start_time", is_ms_timestamp,
                                                         "Expected TimestampMillisecondArray"));
    const auto is_i16 = type_is(arrow::Type::INT16);
    MF_TRY_ASSIGN(c.adc_max, required_column<arrow::Int16Array>(b, "adc_max", is_i16, "Expected Int16Array"));
    MF_TRY_ASSIGN(c.adc_min, required_column<arrow::Int16Array>(b, "adc_min", is_i16, "Expected Int16Array"));
    c.protocol_start_time = column_as<arrow::TimestampArray>(b, "protocol_start_time", is_ms_timestamp);
    MF_TRY_ASSIGN(c.sample_rate, required_column<arrow::UInt16Array>(
                                     b, "sample_rate", type_is(arrow::Type::UINT16), "Expected UInt16Array"));
    for (size_t k = 0; k < kOptionalTexts.size(); ++k)
      c.texts[k] = column_as<arrow::StringArray>(b, kOptionalTexts[k].name, is_utf8);
    return c;
  }
};

Result<std::string> text_at(const arrow::StringArray* column, int64_t row, const char* name) {
  if (!column) return std::string();
  MF_TRY_ASSIGN(std::string_view text, checked_text(*column, row, name));
  return std::string(text);
}

// The row's entries in order; entries with a null key or value are skipped
// and a later key replaces an earlier one. The map's own validity is ignored.
Result<TextMap> map_at(const arrow::MapArray* column, int64_t row, const char* name) {
  TextMap out;
  if (!column) return out;
  // The range holds positions in the shared keys and items arrays, end excluded, not positions
  // within the row. With list offsets 0, 2, 5, row 1 reads entries 2, 3 and 4.
  MF_TRY_ASSIGN(auto range, checked_list_range(*column, row, name));
  const auto& keys = static_cast<const arrow::StringArray&>(*column->keys());
  const auto& items = static_cast<const arrow::StringArray&>(*column->items());
  for (int64_t j = range.first; j < range.second; ++j) {
    if (keys.IsNull(j) || items.IsNull(j)) continue;
    MF_TRY_ASSIGN(std::string_view key, checked_text(keys, j, name));
    MF_TRY_ASSIGN(std::string_view value, checked_text(items, j, name));
    out.insert_or_assign(std::string(key), std::string(value));
  }
  return out;
}

Result<RunInfo> decode_row(const RunInfoColumns& c, int64_t row) {
  RunInfo info;
  MF_TRY_ASSIGN(info.context_tags, map_at(c.context_tags.get(), row, "context_tags"));
  MF_TRY_ASSIGN(info.tracking_id, map_at(c.tracking_id.get(), row, "tracking_id"));
  MF_TRY_ASSIGN(info.acquisition_id, text_at(c.acquisition_id.get(), row, "acquisition_id"));
  info.acquisition_start_time = c.acquisition_start_time->Value(row);
  info.adc_max = c.adc_max->Value(row);
  info.adc_min = c.adc_min->Value(row);
  info.protocol_start_time = c.protocol_start_time ? c.protocol_start_time->Value(row) : 0;
  info.sample_rate = c.sample_rate->Value(row);
  for (size_t k = 0; k < kOptionalTexts.size(); ++k) {
    // Indexing binds tighter than .*, so this assigns to the RunInfo member that entry k points
    // to.
    MF_TRY_ASSIGN(info.*kOptionalTexts[k].member, text_at(c.texts[k].get(), row, kOptionalTexts[k].name));
  }
  return info;
}

}  // namespace

Result<std::vector<RunInfo>> read_run_info_table(const uint8_t* file, uint64_t size,
                                                 const std::vector<EmbeddedFile>& contents) {
  std::vector<RunInfo> out;
  const EmbeddedFile* entry = nullptr;
  for (const auto& e : contents) {
    if (e.content_type == ContentType::RunInfoTable) {
      entry = &e;
      break;
    }
  }
  if (!entry) return out;
  // The offset is tested first so that the subtraction cannot wrap, and offset + length is not
  // formed because that sum could. With size 100 and offset 90, a length of 10 passes and 11 is
  // refused.
  if (entry->offset > size || entry->length > size - entry->offset)
    return fail(err::InvalidFooter{"Run info table extends beyond file"});

  // Arrow checks a table's footer once and then reads it again wherever it
  // needs it: handed bytes of the map, it would read what another program
  // wrote over them meanwhile without those checks. The table (a few rows)
  // is read from a private copy instead.
  auto copy = arrow::AllocateBuffer(static_cast<int64_t>(entry->length), arrow_pool());
  if (!copy.ok()) return std::unexpected(arrow_error(copy.status()));
  std::memcpy((*copy)->mutable_data(), file + entry->offset, entry->length);
  MF_TRY_ASSIGN(auto reader, open_ipc_table(std::shared_ptr<arrow::Buffer>(std::move(*copy))));
  for (int i = 0; i < reader->num_record_batches(); ++i) {
    MF_TRY_ASSIGN(auto batch, read_record_batch(*reader, i));
    // An empty batch is skipped before its columns are resolved, so one that lacks a required
    // column raises no error.
    if (!batch || batch->num_rows() == 0) continue;
    MF_TRY_ASSIGN(RunInfoColumns columns, RunInfoColumns::resolve(*batch));
    for (int64_t row = 0; row < batch->num_rows(); ++row) {
      MF_TRY_ASSIGN(RunInfo info, decode_row(columns, row));
      // Order matters: a record's place in this list, counted across batches, is its position in
      // the run table. After a first batch of 2 rows, the first row of the next one is run 2.
      out.push_back(std::move(info));
    }
  }
  return out;
}

}  // namespace marrowfin
