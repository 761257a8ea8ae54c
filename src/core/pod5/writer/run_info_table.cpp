/*
 * Turns the run infos into one Arrow IPC file held in memory, working column by column. Each
 * column comes from one pass over the records in `column`, with the text, time and map helpers
 * supplying the builder and the append step. The finished arrays gather in a vector and are joined
 * to the schema by position alone. The first Arrow failure ends the build and is returned as an
 * error, with no partial table.
 */
#include "core/pod5/writer/run_info_table.hpp"

#include <arrow/builder.h>
#include <arrow/record_batch.h>

#include "core/pod5/arrow_pool.hpp"
#include "core/pod5/ipc/arrow_reader.hpp"
#include "core/pod5/writer/ipc_file_writer.hpp"

namespace marrowfin {
namespace {

// Schema and builders both take the type from here, so a time column's unit and zone cannot drift
// from its field's.
std::shared_ptr<arrow::DataType> timestamp_type() {
  return arrow::timestamp(arrow::TimeUnit::MILLI, "UTC");
}


// Builds one column from the records; `append` adds one record's value.
template <class Builder, class F>
Result<std::shared_ptr<arrow::Array>> column(std::unique_ptr<Builder> builder,
                                             const std::vector<RunInfo>& run_infos, F&& append) {
  // Reserves one slot per record. For text and maps this does not cover the characters or entries,
  // so each append can still allocate and its status has to be checked.
  if (auto s = builder->Reserve(static_cast<int64_t>(run_infos.size())); !s.ok())
    return std::unexpected(arrow_error(s));
  for (const RunInfo& r : run_infos) {
    if (auto s = append(*builder, r); !s.ok()) return std::unexpected(arrow_error(s));
  }
  std::shared_ptr<arrow::Array> out;
  if (auto s = builder->Finish(&out); !s.ok()) return std::unexpected(arrow_error(s));
  return out;
}

Result<std::shared_ptr<arrow::Array>> text_column(const std::vector<RunInfo>& r, std::string RunInfo::*f) {
  return column(std::make_unique<arrow::StringBuilder>(arrow_pool()), r,
                [f](arrow::StringBuilder& b, const RunInfo& ri) { return b.Append(ri.*f); });
}

Result<std::shared_ptr<arrow::Array>> time_column(const std::vector<RunInfo>& r, int64_t RunInfo::*f) {
  return column(std::make_unique<arrow::TimestampBuilder>(timestamp_type(), arrow_pool()), r,
                [f](arrow::TimestampBuilder& b, const RunInfo& ri) { return b.Append(ri.*f); });
}

// One map per record. The key and value builders are shared with the map builder, and the lambda
// appends to them directly; it may capture them by reference because `column` finishes before this
// function returns. Entries follow the unordered map's iteration order, which is unspecified.
Result<std::shared_ptr<arrow::Array>> map_column(const std::vector<RunInfo>& r,
                                                 std::unordered_map<std::string, std::string> RunInfo::*f) {
  auto* pool = arrow_pool();
  auto keys = std::make_shared<arrow::StringBuilder>(pool);
  auto values = std::make_shared<arrow::StringBuilder>(pool);
  auto builder = std::make_unique<arrow::MapBuilder>(pool, keys, values, string_map_type());
  return column(std::move(builder), r, [&](arrow::MapBuilder& b, const RunInfo& ri) {
    // Opens the record's map before its entries are added, since the builder notes the current
    // entry count as the map's start. Records with 2, 0 and 1 entries give offsets 0, 2, 2, 3: a
    // record without entries becomes an empty map, not a null.
    ARROW_RETURN_NOT_OK(b.Append());
    for (const auto& [k, v] : ri.*f) {
      ARROW_RETURN_NOT_OK(keys->Append(k));
      ARROW_RETURN_NOT_OK(values->Append(v));
    }
    return arrow::Status::OK();
  });
}

}  // namespace

// The order here is a contract with build_run_info_table, which adds its columns in the same
// sequence. A field added, removed or moved needs the same change there.
std::shared_ptr<arrow::Schema> run_info_table_schema() {
  auto text = arrow::utf8();
  return arrow::schema({
      plain_field("acquisition_id", text),
      plain_field("acquisition_start_time", timestamp_type()),
      plain_field("adc_max", arrow::int16()),
      plain_field("adc_min", arrow::int16()),
      plain_field("context_tags", string_map_type()),
      plain_field("experiment_name", text),
      plain_field("flow_cell_id", text),
      plain_field("flow_cell_product_code", text),
      plain_field("protocol_name", text),
      plain_field("protocol_run_id", text),
      plain_field("protocol_start_time", timestamp_type()),
      plain_field("sample_id", text),
      plain_field("sample_rate", arrow::uint16()),
      plain_field("sequencing_kit", text),
      plain_field("sequencer_position", text),
      plain_field("sequencer_position_type", text),
      plain_field("software", text),
      plain_field("system_name", text),
      plain_field("system_type", text),
      plain_field("tracking_id", string_map_type()),
  });
}

Result<std::shared_ptr<arrow::Buffer>> build_run_info_table(const std::vector<RunInfo>& run_infos,
                                                           const TableIdentity& identity) {
  auto schema = pod5_schema_metadata(run_info_table_schema(), identity);
  // Without records no column is built and no batch is passed, but the schema still carries the
  // identity metadata.
  if (run_infos.empty()) return ipc_file_in_memory(schema, {}, {});

  const auto& r = run_infos;
  std::vector<std::shared_ptr<arrow::Array>> columns;
  // Unwraps one column. A failure comes back as a Status, so that MF_TRY at the call leaves the
  // whole function.
  auto add = [&](Result<std::shared_ptr<arrow::Array>> c) -> Status {
    if (!c) return std::unexpected(std::move(c.error()));
    columns.push_back(std::move(*c));
    return ok();
  };
  MF_TRY(add(text_column(r, &RunInfo::acquisition_id)));
  MF_TRY(add(time_column(r, &RunInfo::acquisition_start_time)));
  MF_TRY(add(column(std::make_unique<arrow::Int16Builder>(arrow_pool()), r,
                    [](arrow::Int16Builder& b, const RunInfo& ri) { return b.Append(ri.adc_max); })));
  MF_TRY(add(column(std::make_unique<arrow::Int16Builder>(arrow_pool()), r,
                    [](arrow::Int16Builder& b, const RunInfo& ri) { return b.Append(ri.adc_min); })));
  MF_TRY(add(map_column(r, &RunInfo::context_tags)));
  // These five text fields are adjacent in the schema; the timestamp that follows them ends the
  // run.
  for (auto f : {&RunInfo::experiment_name, &RunInfo::flow_cell_id, &RunInfo::flow_cell_product_code,
                 &RunInfo::protocol_name, &RunInfo::protocol_run_id})
    MF_TRY(add(text_column(r, f)));
  MF_TRY(add(time_column(r, &RunInfo::protocol_start_time)));
  MF_TRY(add(text_column(r, &RunInfo::sample_id)));
  MF_TRY(add(column(std::make_unique<arrow::UInt16Builder>(arrow_pool()), r,
                    [](arrow::UInt16Builder& b, const RunInfo& ri) { return b.Append(ri.sample_rate); })));
  for (auto f : {&RunInfo::sequencing_kit, &RunInfo::sequencer_position, &RunInfo::sequencer_position_type,
                 &RunInfo::software, &RunInfo::system_name, &RunInfo::system_type})
    MF_TRY(add(text_column(r, f)));
  MF_TRY(add(map_column(r, &RunInfo::tracking_id)));

  // Make does not check the columns against the schema or the row count. The lengths agree because
  // `column` appends one value per record.
  auto batch = arrow::RecordBatch::Make(schema, static_cast<int64_t>(r.size()), std::move(columns));
  return ipc_file_in_memory(schema, {}, {batch});
}

}  // namespace marrowfin
