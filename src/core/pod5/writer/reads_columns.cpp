/*
 * Gathers reads column by column in memory and writes them out as one Arrow IPC table. Each append
 * adds one read to the per-read columns, flattening its signal rows into one long vector with a
 * running end per read. Writing then settles the run info keys, writes the three dictionaries, and
 * cuts the columns into batches. The numeric arrays in a batch borrow the vectors' memory instead
 * of copying it, so no read may be appended while a write is running.
 */
#include "core/pod5/writer/reads_columns.hpp"

#include <climits>
#include <cstring>

#include <arrow/array.h>
#include <arrow/builder.h>
#include <arrow/ipc/dictionary.h>
#include <arrow/record_batch.h>
#include <fmt/format.h>

#include "core/pod5/arrow_pool.hpp"
#include "core/pod5/ipc/arrow_reader.hpp"
#include "core/pod5/writer/ipc_file_writer.hpp"

namespace marrowfin {
namespace {

// The 16-bit signed index matches the int16_t key vectors, so those can be viewed directly as
// Arrow indices. Schema and batches both take the type from here and so agree.
std::shared_ptr<arrow::DataType> dictionary_type() { return arrow::dictionary(arrow::int16(), arrow::utf8()); }

// A non-owning buffer over `count` elements of `v` from `start`: the columns
// outlive the write.
template <class T>
std::shared_ptr<arrow::Buffer> view(const std::vector<T>& v, size_t start, size_t count) {
  // The start moves the pointer by elements while the length is in bytes: start 3 and count 2 of
  // uint64_t give 16 bytes beginning at byte 24. Growing the vector could move its storage and
  // leave the buffer dangling.
  return std::make_shared<arrow::Buffer>(reinterpret_cast<const uint8_t*>(v.data() + start),
                                         static_cast<int64_t>(count * sizeof(T)));
}

template <class ArrowType, class T>
std::shared_ptr<arrow::Array> numeric(const std::vector<T>& v, size_t start, size_t count) {
  // T must have the width and layout of ArrowType's values, since the bytes are reinterpreted as
  // they are. No validity bitmap is passed, so the array holds no nulls.
  return std::make_shared<arrow::NumericArray<ArrowType>>(static_cast<int64_t>(count), view(v, start, count));
}

// Copies the texts in order, so a key k refers to values[k].
Result<std::shared_ptr<arrow::Array>> string_array(const std::vector<std::string>& values) {
  arrow::StringBuilder b(arrow_pool());
  if (auto s = b.AppendValues(values); !s.ok()) return std::unexpected(arrow_error(s));
  std::shared_ptr<arrow::Array> out;
  if (auto s = b.Finish(&out); !s.ok()) return std::unexpected(arrow_error(s));
  return out;
}

// write_table relies on the zero fill: it never stores the first list offset, and it only sets
// bits in the end_reason_forced bitmap.
Result<std::shared_ptr<arrow::Buffer>> owned(int64_t size) {
  auto b = arrow::AllocateBuffer(size, arrow_pool());
  if (!b.ok()) return std::unexpected(arrow_error(b.status()));
  std::shared_ptr<arrow::Buffer> out = std::move(*b);
  std::memset(out->mutable_data(), 0, static_cast<size_t>(size));
  return out;
}

}  // namespace

Pod5Error dictionary_full() {
  return err::Arrow{
      ArrowError{static_cast<int>(arrow::StatusCode::Invalid), "Dictionary key bigger than the key type"}};
}

// A new text gets the number of texts before it as its key, and a repeated one gets its earlier
// key back: "a", "b", "a" yield 0, 1, 0. The map and the list grow together, which keeps each key
// equal to its text's position in the list.
int16_t DictionaryValues::key_of(std::string_view text) {
  auto [it, added] = index_.try_emplace(std::string(text), static_cast<int16_t>(values_.size()));
  if (added) values_.emplace_back(text);
  return it->second;
}

// The order here is a contract with write_table, which lists its arrays in the same order and
// takes the signal type from field 1.
std::shared_ptr<arrow::Schema> reads_table_schema() {
  auto f32 = arrow::float32();
  return arrow::schema({
      read_id_field(),
      plain_field("signal", arrow::list(arrow::field("item", arrow::uint64(), true))),
      plain_field("read_number", arrow::uint32()),
      plain_field("start", arrow::uint64()),
      plain_field("median_before", f32),
      plain_field("num_minknow_events", arrow::uint64()),
      plain_field("tracked_scaling_scale", f32),
      plain_field("tracked_scaling_shift", f32),
      plain_field("predicted_scaling_scale", f32),
      plain_field("predicted_scaling_shift", f32),
      plain_field("num_reads_since_mux_change", arrow::uint32()),
      plain_field("time_since_mux_change", f32),
      plain_field("num_samples", arrow::uint64()),
      plain_field("channel", arrow::uint16()),
      plain_field("well", arrow::uint8()),
      plain_field("pore_type", dictionary_type()),
      plain_field("calibration_offset", f32),
      plain_field("calibration_scale", f32),
      plain_field("end_reason", dictionary_type()),
      plain_field("end_reason_forced", arrow::boolean()),
      plain_field("run_info", dictionary_type()),
      plain_field("open_pore_level", f32),
      plain_field("expected_open_pore_level", f32),
      plain_field("selected_read_level", f32),
  });
}

// The two keys must come from the same DictionaryValues that write_table is later given. The rows
// are copied, so the span need not outlive the call.
void ReadsColumns::append(const ReadData& r, int16_t pore_type_key, int16_t end_reason_key,
                          std::span<const uint64_t> rows) {
  read_id_.insert(read_id_.end(), r.read_id.bytes.begin(), r.read_id.bytes.end());
  rows_.insert(rows_.end(), rows.begin(), rows.end());
  // A running total, not a length: reads with 3, 0 and 2 rows store 3, 3, 5. A read's rows begin
  // where the previous read's end.
  row_end_.push_back(rows_.size());
  read_number_.push_back(r.read_number);
  start_.push_back(r.start_sample);
  median_before_.push_back(r.median_before);
  num_minknow_events_.push_back(r.num_minknow_events);
  tracked_scaling_scale_.push_back(r.tracked_scaling_scale);
  tracked_scaling_shift_.push_back(r.tracked_scaling_shift);
  predicted_scaling_scale_.push_back(r.predicted_scaling_scale);
  predicted_scaling_shift_.push_back(r.predicted_scaling_shift);
  num_reads_since_mux_change_.push_back(r.num_reads_since_mux_change);
  time_since_mux_change_.push_back(r.time_since_mux_change);
  num_samples_.push_back(r.num_samples);
  channel_.push_back(static_cast<uint16_t>(r.channel));  // checked when the read was added
  well_.push_back(r.well);
  pore_type_.push_back(pore_type_key);
  calibration_offset_.push_back(r.calibration_offset);
  calibration_scale_.push_back(r.calibration_scale);
  end_reason_.push_back(end_reason_key);
  end_reason_forced_.push_back(r.end_reason_forced ? 1 : 0);
  // The index is kept rather than a key, because keys are settled only when the run infos are
  // known at writing. An index past their end means a read without run info.
  run_info_index_.push_back(r.run_info_index);
  open_pore_level_.push_back(r.open_pore_level);
  expected_open_pore_level_.push_back(r.expected_open_pore_level);
  selected_read_level_.push_back(r.selected_read_level);
}

// Entry i is the acquisition id of run info i, duplicates included, so positions serve as keys.
// empty_key receives the position of the empty text, or -1 if there is none: ids "a", "b" with a
// read lacking run info give "a", "b", "" and 2.
std::vector<std::string> run_info_dictionary(const std::vector<RunInfo>& run_infos, bool reads_without_run_info,
                                             int32_t& empty_key) {
  std::vector<std::string> values;
  values.reserve(run_infos.size() + 1);
  empty_key = -1;
  for (const RunInfo& ri : run_infos) {
    if (ri.acquisition_id.empty() && empty_key < 0) empty_key = static_cast<int32_t>(values.size());
    values.push_back(ri.acquisition_id);
  }
  // Appended last so the positions of the run infos stay unchanged. An existing empty id is reused
  // instead.
  if (reads_without_run_info && empty_key < 0) {
    empty_key = static_cast<int32_t>(values.size());
    values.emplace_back();
  }
  return values;
}

Status ReadsColumns::write_table(arrow::io::OutputStream* target, const TableIdentity& identity,
                                 uint32_t batch_size, const DictionaryValues& pore_types,
                                 const DictionaryValues& end_reasons, const std::vector<RunInfo>& run_infos) const {
  const size_t n = size();
  auto schema = pod5_schema_metadata(reads_table_schema(), identity);

  // run_info keys: the first run info with the read's acquisition id, or the
  // empty text for an index without run info.
  bool without = false;
  for (uint32_t index : run_info_index_) without |= index >= run_infos.size();
  int32_t empty_key;
  auto run_info_values = run_info_dictionary(run_infos, without, empty_key);
  // Checked before positions are narrowed to int16_t below, and before the writer is opened on the
  // target.
  if (run_info_values.size() > kMaxDictionaryValues || pore_types.size() > kMaxDictionaryValues ||
      end_reasons.size() > kMaxDictionaryValues)
    return fail(dictionary_full());
  // try_emplace keeps the first position of a repeated id: with "a", "b", "a", reads of run info 2
  // get key 0. The views point into run_infos, which outlives the map.
  std::unordered_map<std::string_view, int16_t> first_of;
  for (size_t i = 0; i < run_infos.size(); ++i)
    first_of.try_emplace(run_infos[i].acquisition_id, static_cast<int16_t>(i));
  std::vector<int16_t> run_info_key(n);
  for (size_t i = 0; i < n; ++i) {
    uint32_t index = run_info_index_[i];
    // at() always finds its id, as every run info was entered above. empty_key is not negative
    // when used, since one index out of range is enough to have the empty text present.
    run_info_key[i] = index < run_infos.size() ? first_of.at(run_infos[index].acquisition_id)
                                               : static_cast<int16_t>(empty_key);
  }

  MF_TRY_ASSIGN(auto pore_dictionary, string_array(pore_types.values()));
  MF_TRY_ASSIGN(auto end_dictionary, string_array(end_reasons.values()));
  MF_TRY_ASSIGN(auto run_info_dict, string_array(run_info_values));

  MF_TRY_ASSIGN(IpcFileWriter writer, IpcFileWriter::open(target, schema));
  arrow::ipc::DictionaryFieldMapper mapper(*schema);
  const std::pair<int, std::shared_ptr<arrow::Array>> dictionaries[] = {
      {schema->GetFieldIndex("pore_type"), pore_dictionary},
      {schema->GetFieldIndex("end_reason"), end_dictionary},
      {schema->GetFieldIndex("run_info"), run_info_dict}};
  // The dictionaries are written once, ahead of the batches, whose rows carry only keys into them.
  // The mapper turns a top-level column's position into its dictionary id.
  for (const auto& [field, values] : dictionaries) {
    auto id = mapper.GetFieldId({field});
    if (!id.ok()) return std::unexpected(arrow_error(id.status()));
    MF_TRY(writer.write_dictionary(*id, values));
  }

  // A batch size of 0 counts as 1; otherwise no batch could take a read, and the check for an
  // oversized read would fire wrongly.
  const size_t per_batch = std::max<uint32_t>(batch_size, 1);
  auto dict_column = [&](const std::vector<int16_t>& keys, size_t start, size_t count,
                         const std::shared_ptr<arrow::Array>& values) -> std::shared_ptr<arrow::Array> {
    auto indices = numeric<arrow::Int16Type>(keys, start, count);
    return std::make_shared<arrow::DictionaryArray>(dictionary_type(), indices, values);
  };
  for (size_t start = 0; start < n;) {
    // A batch's signal lists use 32-bit offsets: cut it short rather than
    // overflow them.
    const uint64_t row_base = start == 0 ? 0 : row_end_[start - 1];
    // Two reads of 1.5 billion rows each land in separate batches: together they pass INT32_MAX,
    // but the second fits once row_base has moved to 1.5 billion.
    size_t end = start;
    while (end < n && end - start < per_batch && row_end_[end] - row_base <= INT32_MAX) ++end;
    // As per_batch is at least 1, an empty batch means the first read alone exceeds the offset
    // range.
    if (end == start)
      return fail(err::InvalidField{"signal", fmt::format("read {} lists more than 2^31 signal rows", start)});
    const size_t count = end - start;

    MF_TRY_ASSIGN(auto offsets, owned(static_cast<int64_t>(4 * (count + 1))));
    auto* off = reinterpret_cast<int32_t*>(offsets->mutable_data());
    // Ends are rebased to the batch: with row_end_ 3, 3, 5, 9 and start 2, row_base is 3 and the
    // offsets are 0, 2, 6. The values below are sliced from the same base.
    for (size_t i = 0; i < count; ++i) off[i + 1] = static_cast<int32_t>(row_end_[start + i] - row_base);
    auto row_values = numeric<arrow::UInt64Type>(rows_, row_base, row_end_[end - 1] - row_base);
    auto signal = std::make_shared<arrow::ListArray>(schema->field(1)->type(), static_cast<int64_t>(count), offsets,
                                                     row_values);
    MF_TRY_ASSIGN(auto forced, owned(static_cast<int64_t>((count + 7) / 8)));
    // Packs one flag per bit, lowest bit first, as Arrow lays out booleans: read 9 of a batch is
    // bit 1 of byte 1.
    for (size_t i = 0; i < count; ++i)
      if (end_reason_forced_[start + i]) forced->mutable_data()[i / 8] |= static_cast<uint8_t>(1u << (i % 8));

    std::vector<std::shared_ptr<arrow::Array>> columns = {
        std::make_shared<arrow::FixedSizeBinaryArray>(arrow::fixed_size_binary(16), static_cast<int64_t>(count),
                                                      view(read_id_, 16 * start, 16 * count)),
        signal,
        numeric<arrow::UInt32Type>(read_number_, start, count),
        numeric<arrow::UInt64Type>(start_, start, count),
        numeric<arrow::FloatType>(median_before_, start, count),
        numeric<arrow::UInt64Type>(num_minknow_events_, start, count),
        numeric<arrow::FloatType>(tracked_scaling_scale_, start, count),
        numeric<arrow::FloatType>(tracked_scaling_shift_, start, count),
        numeric<arrow::FloatType>(predicted_scaling_scale_, start, count),
        numeric<arrow::FloatType>(predicted_scaling_shift_, start, count),
        numeric<arrow::UInt32Type>(num_reads_since_mux_change_, start, count),
        numeric<arrow::FloatType>(time_since_mux_change_, start, count),
        numeric<arrow::UInt64Type>(num_samples_, start, count),
        numeric<arrow::UInt16Type>(channel_, start, count),
        numeric<arrow::UInt8Type>(well_, start, count),
        dict_column(pore_type_, start, count, pore_dictionary),
        numeric<arrow::FloatType>(calibration_offset_, start, count),
        numeric<arrow::FloatType>(calibration_scale_, start, count),
        dict_column(end_reason_, start, count, end_dictionary),
        std::make_shared<arrow::BooleanArray>(static_cast<int64_t>(count), forced),
        dict_column(run_info_key, start, count, run_info_dict),
        numeric<arrow::FloatType>(open_pore_level_, start, count),
        numeric<arrow::FloatType>(expected_open_pore_level_, start, count),
        numeric<arrow::FloatType>(selected_read_level_, start, count),
    };
    // Make pairs columns with fields by position and does not validate them, so a misplaced or
    // short column would go unnoticed here.
    auto batch = arrow::RecordBatch::Make(schema, static_cast<int64_t>(count), std::move(columns));
    MF_TRY(writer.write_batch(*batch));
    start = end;
  }
  // Without any reads the loop is skipped, and the table has its dictionaries but no batch.
  return writer.finish();
}

}  // namespace marrowfin
