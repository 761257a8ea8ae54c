/*
 * Turns rows of the reads table's Arrow record batches into ReadData, and checks schemas for the
 * columns this needs. There are two routes: ReadsBatchView::bind resolves and type-checks a
 * batch's columns once, after which read_data indexes them per row, while decode_read_row looks
 * the columns up by name for a single row. Both share the helpers for dictionary columns, null
 * links, channel, read id and signal rows, so a change to one of those reaches both. An optional
 * column that is absent or of another type becomes a default, while a required one ends the decode
 * with the first error met.
 */
#include "core/pod5/reads_table.hpp"

#include <algorithm>

#include <fmt/format.h>


namespace marrowfin {

Pod5Error read_id_width_error(int32_t width) {
  return err::InvalidUuid{fmt::format("read id is {} bytes long, not 16", width)};
}

Pod5Error null_slot_error(std::string_view column, uint64_t batch, int64_t row) {
  return err::InvalidField{std::string(column),
                           fmt::format("null value at row {} of reads batch {}", row, batch)};
}

// The key is part of the message to tell this case from null_slot_error: here the row has a key,
// and it is the dictionary entry under that key that is null.
Pod5Error null_entry_error(std::string_view column, int16_t key, uint64_t batch, int64_t row) {
  return err::InvalidField{std::string(column),
                           fmt::format("null dictionary entry {} at row {} of reads batch {}", key, row,
                                       batch)};
}

namespace {

// The position of the one name of `count` that `name_at` calls read_id.
template <class NameAt>
Result<int> one_read_id(size_t count, const NameAt& name_at) {
  constexpr std::string_view kName = "read_id";
  int position = -1, found = 0;
  // The loop runs to the end even after a match, so that the error can give the full count. For
  // the names read_id, signal, read_id it ends with position 0 and found 2, and the schema is
  // refused rather than the first column taken.
  for (size_t i = 0; i < count; ++i) {
    if (name_at(i) != kName) continue;
    if (found++ == 0) position = static_cast<int>(i);
  }
  if (found == 0) return fail(err::MissingField{std::string(kName)});
  if (found > 1) {
    return fail(err::InvalidField{std::string(kName),
                                  fmt::format("the reads table has {} columns of that name", found)});
  }
  return position;
}

}  // namespace

Result<int> read_id_position(const arrow::Schema& schema) {
  const auto& fields = schema.fields();
  // The return type is spelled out because a deduced one would be std::string by value, copying
  // each field name just to compare it.
  return one_read_id(fields.size(), [&](size_t i) -> const std::string& { return fields[i]->name(); });
}

Result<int> read_id_position(std::span<const std::string_view> names) {
  return one_read_id(names.size(), [&](size_t i) { return names[i]; });
}

namespace {

// The first required column that `has(name)` says is absent, refused.
template <class Has>
Status first_missing_column(const Has& has) {
  for (std::string_view name : kRequiredReadsColumns) {
    // `start_sample` stands in for `start`, so a schema with only the former passes. Only presence
    // is tested here; column types are checked when a batch is bound or a row decoded.
    if (has(name) || (name == "start" && has("start_sample"))) continue;
    return fail(err::MissingField{std::string(name)});
  }
  return ok();
}

}  // namespace

Status check_required_columns(const arrow::Schema& schema) {
  return first_missing_column([&](std::string_view name) { return find_column(schema, name) >= 0; });
}

Status check_required_columns(std::span<const std::string_view> names) {
  return first_missing_column(
      [&](std::string_view name) { return std::ranges::find(names, name) != names.end(); });
}

namespace {

// bind reports the first text and decode_read_row the second. They differ only in the dash between
// V3 and V5, so merging them would change the message of one route.
constexpr const char* kChannelBound = "Expected UInt32Array (POD5 V6) or UInt16Array (V3-V5)";
constexpr const char* kChannelByName = "Expected UInt32Array (POD5 V6) or UInt16Array (V3\u2013V5)";

const auto is_u8 = type_is(arrow::Type::UINT8);
const auto is_u16 = type_is(arrow::Type::UINT16);
const auto is_u32 = type_is(arrow::Type::UINT32);
const auto is_u64 = type_is(arrow::Type::UINT64);
const auto is_f32 = type_is(arrow::Type::FLOAT);
const auto is_bool = type_is(arrow::Type::BOOL);
const auto is_list = type_is(arrow::Type::LIST);
const auto is_fixed_binary = type_is(arrow::Type::FIXED_SIZE_BINARY);

// The index type is tested as well as the dictionary type, because dictionary_keys casts the
// indices to Int16Array without a check of its own. A dictionary with Int8 or Int32 keys must be
// turned away here.
bool is_int16_dictionary(const arrow::DataType& t) {
  return t.id() == arrow::Type::DICTIONARY &&
         static_cast<const arrow::DictionaryType&>(t).index_type()->id() == arrow::Type::INT16;
}

std::shared_ptr<arrow::Int16Array> dictionary_keys(const arrow::DictionaryArray& column) {
  return std::static_pointer_cast<arrow::Int16Array>(column.indices());
}

// The cast holds only for Utf8 values, which dictionary_column has checked before it hands a
// column out. Call this on no other column.
const arrow::StringArray& dictionary_texts(const arrow::DictionaryArray& column) {
  return static_cast<const arrow::StringArray&>(*column.dictionary());
}

template <class A>
float optional_f32(const A* column, int64_t row, float absent) {
  return column ? column->Value(row) : absent;
}

// Start: in alias mode `start_sample`, then `start`; else `start` alone.
std::shared_ptr<arrow::UInt64Array> aliased_start(const arrow::RecordBatch& b) {
  // A `start_sample` of another type than UInt64 is passed over like an absent one, and `start` is
  // tried next. Null comes back only when neither is usable.
  if (auto c = column_as<arrow::UInt64Array>(b, "start_sample", is_u64)) return c;
  return column_as<arrow::UInt64Array>(b, "start", is_u64);
}

// Returns null when no usable column exists; both routes then report kLevelNotMeasured. Outside
// alias mode the predicted column is not consulted, even when it is present.
std::shared_ptr<arrow::FloatArray> open_pore_column(const arrow::RecordBatch& b, bool alias_mode) {
  if (alias_mode) {
    if (auto c = column_as<arrow::FloatArray>(b, "predicted_scaling_open_pore_level", is_f32)) return c;
  }
  return column_as<arrow::FloatArray>(b, "open_pore_level", is_f32);
}

// The channel column as UInt32 or UInt16; `message` names the two types.
Status channel_column(const arrow::RecordBatch& b, const char* message,
                      std::shared_ptr<arrow::UInt32Array>& u32, std::shared_ptr<arrow::UInt16Array>& u16) {
  bool present;
  u32 = column_as<arrow::UInt32Array>(b, "channel", is_u32, &present);
  if (!present) return fail(err::MissingField{"channel"});
  // UInt16 is tried only when UInt32 did not match, so on success exactly one pointer is set if
  // both came in empty. The callers depend on this: they test `u32` and otherwise dereference
  // `u16` without a check.
  if (!u32) u16 = column_as<arrow::UInt16Array>(b, "channel", is_u16);
  if (!u32 && !u16) return fail(err::InvalidField{"channel", message});
  return ok();
}

// A required dictionary column (run_info, end_reason, pore_type): Int16 keys
// and Utf8 values. Both routes refuse it absent or of another type alike, so
// that no route reads such a file as run 0, "unknown" or "".
Result<std::shared_ptr<arrow::DictionaryArray>> dictionary_column(const arrow::RecordBatch& b,
                                                                  std::string_view name) {
  bool present;
  auto column = column_as<arrow::DictionaryArray>(b, name, is_int16_dictionary, &present);
  // `present` separates the two failures: a null column that is present has the wrong type, and
  // one that is not present is missing.
  if (!present) return fail(err::MissingField{std::string(name)});
  if (!column) return fail(err::InvalidField{std::string(name), "Expected DictionaryArray<Int16>"});
  if (column->dictionary()->type_id() != arrow::Type::STRING)
    return fail(err::InvalidField{std::string(name), "Expected String dictionary values"});
  return column;
}

// A column's dictionary values when they hold an entry marked null, else
// nullptr: from the null count, so that rows of a dictionary without one are
// read without looking at its validity.
const arrow::Array* null_entries_in(const arrow::Array& values) {
  return values.null_count() > 0 ? &values : nullptr;
}

// Whether `key` names an entry of `values` marked null (false for a key
// outside them: that one names no text, and reads as none).
bool names_null_entry(const arrow::Array& values, int16_t key) {
  // The bounds come before IsNull because Arrow does not check the index itself. With 3 entries,
  // keys -1 and 3 give false without touching the validity bits.
  return key >= 0 && key < values.length() && values.IsNull(key);
}

// Refuses `row` of a column linking a read (run_info, end_reason) when its
// key is null or names an entry of `null_entries` (the column's dictionary
// when it holds an entry marked null, else nullptr) marked null.
Status check_link(const arrow::Int16Array& keys, const arrow::Array* null_entries, std::string_view column,
                  uint64_t batch, int64_t row) {
  // The key's own null bit comes first, since the value stored under a null slot means nothing and
  // must not be looked up. A key outside the dictionary passes this check: with 3 entries, key 7
  // is not refused here, and the callers deal with it when they look up the text or run.
  if (keys.IsNull(row)) return std::unexpected(null_slot_error(column, batch, row));
  if (null_entries && names_null_entry(*null_entries, keys.Value(row))) {
    return std::unexpected(null_entry_error(column, keys.Value(row), batch, row));
  }
  return ok();
}

// What a null key or a key naming a null entry of a dictionary column
// decoded by name gives.
enum class NullLink : uint8_t { Refused, NoText };

// The row's text of a dictionary column decoded by name; none when the key
// lies outside its values, or is null or names a null entry in a column
// whose null reads as none.
Result<std::optional<std::string_view>> named_text(const arrow::RecordBatch& b, uint64_t batch, int64_t row,
                                                   std::string_view name, NullLink null_link) {
  MF_TRY_ASSIGN(auto column, dictionary_column(b, name));
  const auto& keys = static_cast<const arrow::Int16Array&>(*column->indices());
  const auto& texts = dictionary_texts(*column);
  const arrow::Array* null_entries = null_entries_in(texts);
  // The two modes differ only for nulls. A refused link ends with an error from check_link, while
  // the other mode turns the same two cases, null key and null entry, into an empty optional.
  if (null_link == NullLink::Refused) {
    MF_TRY(check_link(keys, null_entries, name, batch, row));
  } else if (keys.IsNull(row) || (null_entries && names_null_entry(*null_entries, keys.Value(row)))) {
    return std::nullopt;
  }
  const int16_t k = keys.Value(row);
  // With 3 texts, key 2 goes on to checked_text, while 3 and -1 give no text in either mode. The
  // test must stay ahead of checked_text, which is handed the key as an index.
  if (k < 0 || k >= texts.length()) return std::nullopt;
  return checked_text(texts, k, name);
}

// The row's run decoded by name.
Result<uint32_t> named_run(const arrow::RecordBatch& b, uint64_t batch, int64_t row, const RunLookup& runs) {
  MF_TRY_ASSIGN(auto column, dictionary_column(b, "run_info"));
  const auto& keys = static_cast<const arrow::Int16Array&>(*column->indices());
  const auto& texts = dictionary_texts(*column);
  MF_TRY(check_link(keys, null_entries_in(texts), "run_info", batch, row));
  // check_link has ruled out nulls but not a key outside `texts`, so such a key reaches run_of_key
  // as it stands.
  return run_of_key(texts, keys.Value(row), runs);
}

// The read_id column, found as read_id_position finds it.
Result<std::shared_ptr<arrow::FixedSizeBinaryArray>> read_id_column(const arrow::RecordBatch& b) {
  // The position comes from read_id_position so that a batch with two read_id columns is refused
  // here just as in the schema check, before the type is looked at.
  MF_TRY_ASSIGN(const int position, read_id_position(*b.schema()));
  if (!is_fixed_binary(*b.schema()->field(position)->type())) {
    return fail(err::InvalidField{"read_id", "Expected FixedSizeBinaryArray"});
  }
  return std::static_pointer_cast<arrow::FixedSizeBinaryArray>(b.column(position));
}

// The row's signal-table rows. The list's values must be UInt64.
Result<std::vector<uint64_t>> signal_rows_at(const arrow::ListArray& signal, int64_t row) {
  // is_list accepts a list of any element type, so the element type has to be tested here, before
  // the cast to UInt64Array below.
  if (signal.values()->type_id() != arrow::Type::UINT64)
    return fail(err::InvalidField{"signal", "Expected UInt64Array values"});
  MF_TRY_ASSIGN(auto range, checked_list_range(signal, row, "signal"));
  const auto& values = static_cast<const arrow::UInt64Array&>(*signal.values());
  // raw_values() already includes the offset of a sliced array, so only the list's own range is
  // added. A range of 3 to 5 copies values[3] and values[4], and an equal first and second give an
  // empty vector. The copy lets the result outlive the batch.
  const uint64_t* first = values.raw_values() + range.first;
  return std::vector<uint64_t>(first, first + (range.second - range.first));
}

Result<ReadId> read_id_at(const arrow::FixedSizeBinaryArray& ids, int64_t row) {
  int32_t width = ids.byte_width();
  // Fixed-size binary columns carry their width in the type, and is_fixed_binary does not look at
  // it. GetValue gives a bare pointer without a length, so the width has to be settled before the
  // bytes are read as an id.
  if (width != 16) return std::unexpected(read_id_width_error(width));
  return ReadId::from_bytes(ids.GetValue(row));
}

std::unexpected<Pod5Error> row_out_of_range(int64_t row, int64_t rows) {
  return fail(err::InvalidState{fmt::format("row {} of a reads batch of {} rows", row, rows)});
}

}  // namespace

// Positions follow the order of `names`, not of the schema: for columns a, b, c the names c, a
// give 2, 0. The first name not found ends the call with an error, so there is never a partial
// list.
Result<std::vector<int>> project_columns(const arrow::Schema& schema, const std::vector<std::string>& names) {
  std::vector<int> positions;
  positions.reserve(names.size());
  for (const auto& name : names) {
    int i = find_column(schema, name);
    if (i < 0) return fail(err::MissingField{name});
    positions.push_back(i);
  }
  return positions;
}

// Does the per-batch work once: columns are looked up and cast, and each dictionary is turned into
// a table indexed by key, so that read_data needs no name lookup or text comparison per row. The
// first failing column in the order below decides the error, and no view is returned then.
Result<ReadsBatchView> ReadsBatchView::bind(const std::shared_ptr<arrow::RecordBatch>& batch,
                                            uint64_t batch_index, bool alias_mode, const RunLookup& runs) {
  const arrow::RecordBatch& b = *batch;
  ReadsBatchView v;
  v.batch_index_ = batch_index;
  if (alias_mode) {
    v.start_ = aliased_start(b);
    // No type error is told apart here: the message names both columns, whether they are absent or
    // of the wrong type.
    if (!v.start_) return fail(err::MissingField{"start_sample/start"});
  } else {
    MF_TRY_ASSIGN(v.start_, required_column<arrow::UInt64Array>(b, "start", is_u64, "Expected UInt64Array"));
  }
  v.open_pore_level_ = open_pore_column(b, alias_mode);

  MF_TRY_ASSIGN(auto pore_type, dictionary_column(b, "pore_type"));
  v.pore_type_keys_ = dictionary_keys(*pore_type);
  const auto& pore_texts = dictionary_texts(*pore_type);
  v.pore_type_texts_.reserve(static_cast<size_t>(pore_texts.length()));
  const bool null_pore_entries = null_entries_in(pore_texts) != nullptr;
  // Each entry becomes one shared string, so rows with the same key share it instead of allocating
  // their own. An entry is pushed for nulls too, since the vector is indexed by key and skipping
  // one would shift the entries after it.
  for (int64_t i = 0; i < pore_texts.length(); ++i) {
    MF_TRY_ASSIGN(std::string_view text, checked_text(pore_texts, i, "pore_type"));
    // An entry marked null names no pore type, whatever text lies under it.
    if (null_pore_entries && pore_texts.IsNull(i)) text = {};
    v.pore_type_texts_.push_back(std::make_shared<const std::string>(text));
  }

  MF_TRY_ASSIGN(auto end_reason, dictionary_column(b, "end_reason"));
  v.end_reason_keys_ = dictionary_keys(*end_reason);
  const auto& end_texts = dictionary_texts(*end_reason);
  // The dictionary is kept only when it holds a null entry. A null pointer later tells check_link
  // that looking at the key's own null bit is enough.
  if (null_entries_in(end_texts)) v.end_reason_null_entries_ = end_reason->dictionary();
  v.end_reason_codes_.reserve(static_cast<size_t>(end_texts.length()));
  // Codes stay in step with the dictionary, so key 2 finds the code of the third text. A null
  // entry gets a code as well, but read_data does not reach it, because check_null_links refuses
  // the row first.
  for (int64_t i = 0; i < end_texts.length(); ++i) {
    MF_TRY_ASSIGN(std::string_view text, checked_text(end_texts, i, "end_reason"));
    v.end_reason_codes_.push_back(end_reason_from_name(text));
  }

  MF_TRY_ASSIGN(auto run_info, dictionary_column(b, "run_info"));
  v.run_info_keys_ = dictionary_keys(*run_info);
  const auto& run_texts = dictionary_texts(*run_info);
  if (null_entries_in(run_texts)) v.run_info_null_entries_ = run_info->dictionary();
  MF_TRY_ASSIGN(v.run_info_runs_, RunKeyMap::of(run_texts, runs));

  MF_TRY_ASSIGN(v.read_ids_, read_id_column(b));
  MF_TRY_ASSIGN(v.signal_, required_column<arrow::ListArray>(b, "signal", is_list, "Expected ListArray"));
  MF_TRY_ASSIGN(v.read_number_,
                required_column<arrow::UInt32Array>(b, "read_number", is_u32, "Expected UInt32Array"));
  MF_TRY_ASSIGN(v.median_before_,
                required_column<arrow::FloatArray>(b, "median_before", is_f32, "Expected Float32Array"));
  MF_TRY_ASSIGN(v.num_minknow_events_,
                required_column<arrow::UInt64Array>(b, "num_minknow_events", is_u64, "Expected UInt64Array"));
  // These columns are optional: null here is not an error, and read_data fills in the default. A
  // column of the wrong type is treated the same way.
  v.tracked_scaling_scale_ = column_as<arrow::FloatArray>(b, "tracked_scaling_scale", is_f32);
  v.tracked_scaling_shift_ = column_as<arrow::FloatArray>(b, "tracked_scaling_shift", is_f32);
  v.predicted_scaling_scale_ = column_as<arrow::FloatArray>(b, "predicted_scaling_scale", is_f32);
  v.predicted_scaling_shift_ = column_as<arrow::FloatArray>(b, "predicted_scaling_shift", is_f32);
  v.num_reads_since_mux_change_ = column_as<arrow::UInt32Array>(b, "num_reads_since_mux_change", is_u32);
  v.time_since_mux_change_ = column_as<arrow::FloatArray>(b, "time_since_mux_change", is_f32);
  MF_TRY_ASSIGN(v.num_samples_,
                required_column<arrow::UInt64Array>(b, "num_samples", is_u64, "Expected UInt64Array"));
  MF_TRY(channel_column(b, kChannelBound, v.channel_u32_, v.channel_u16_));
  MF_TRY_ASSIGN(v.well_, required_column<arrow::UInt8Array>(b, "well", is_u8, "Expected UInt8Array"));
  MF_TRY_ASSIGN(v.calibration_offset_,
                required_column<arrow::FloatArray>(b, "calibration_offset", is_f32, "Expected Float32Array"));
  MF_TRY_ASSIGN(v.calibration_scale_,
                required_column<arrow::FloatArray>(b, "calibration_scale", is_f32, "Expected Float32Array"));
  MF_TRY_ASSIGN(v.end_reason_forced_, required_column<arrow::BooleanArray>(b, "end_reason_forced", is_bool,
                                                                           "Expected BooleanArray"));
  v.expected_open_pore_level_ = column_as<arrow::FloatArray>(b, "expected_open_pore_level", is_f32);
  v.selected_read_level_ = column_as<arrow::FloatArray>(b, "selected_read_level", is_f32);
  // One flag for the whole batch, so that read_data can skip the null checks per row when nothing
  // is null. It has to be computed after the columns above are set, and a new source of null links
  // must be added here, or its check would be passed over in batches without other nulls.
  v.null_links_ = v.read_ids_->null_count() > 0 || v.run_info_keys_->null_count() > 0 ||
                  v.end_reason_keys_->null_count() > 0 || v.pore_type_keys_->null_count() > 0 ||
                  v.end_reason_null_entries_ || v.run_info_null_entries_;
  return v;
}

// Refuses a row that cannot be tied to its end reason, run or id. The pore type is left out on
// purpose of the rule in read_data, where a null there only means an empty text.
Status ReadsBatchView::check_null_links(int64_t row) const {
  MF_TRY(check_link(*end_reason_keys_, end_reason_null_entries_.get(), "end_reason", batch_index_, row));
  MF_TRY(check_link(*run_info_keys_, run_info_null_entries_.get(), "run_info", batch_index_, row));
  if (read_ids_->IsNull(row)) return std::unexpected(null_slot_error("read_id", batch_index_, row));
  return ok();
}

Result<ReadData> ReadsBatchView::read_data(int64_t row) const {
  // Arrow's Value() does no bounds check, so this test guards the column reads below.
  if (row < 0 || row >= num_rows()) return row_out_of_range(row, num_rows());
  // A null pore_type key reads as no pore type, as a key outside the list does.
  bool no_pore_type = false;
  if (null_links_) [[unlikely]] {
    MF_TRY(check_null_links(row));
    no_pore_type = pore_type_keys_->IsNull(row);
  }
  ReadData r;
  // Under a null key this value is meaningless; `no_pore_type` keeps it from being used as an
  // index.
  int16_t pore = pore_type_keys_->Value(row);
  if (!no_pore_type && pore >= 0 && static_cast<size_t>(pore) < pore_type_texts_.size())
    r.pore_type = pore_type_texts_[static_cast<size_t>(pore)];
  else
    r.pore_type = std::make_shared<const std::string>();
  int16_t end = end_reason_keys_->Value(row);
  // A key outside the dictionary leaves `end_reason` at the default of ReadData and is not an
  // error. With 4 codes, keys 0 to 3 are looked up, while 4 and -1 are not.
  if (end >= 0 && static_cast<size_t>(end) < end_reason_codes_.size())
    r.end_reason = end_reason_codes_[static_cast<size_t>(end)];
  r.run_info_index = run_info_runs_(run_info_keys_->Value(row));
  MF_TRY_ASSIGN(r.signal_rows, signal_rows_at(*signal_, row));
  MF_TRY_ASSIGN(r.read_id, read_id_at(*read_ids_, row));

  r.read_number = read_number_->Value(row);
  r.start_sample = start_->Value(row);
  r.num_minknow_events = num_minknow_events_->Value(row);
  r.num_samples = num_samples_->Value(row);
  // channel_column left exactly one of the two set, and a UInt16 value widens to the same number.
  r.channel = channel_u32_ ? channel_u32_->Value(row) : channel_u16_->Value(row);
  r.well = well_->Value(row);
  r.calibration_offset = calibration_offset_->Value(row);
  r.calibration_scale = calibration_scale_->Value(row);
  r.median_before = median_before_->Value(row);
  r.end_reason_forced = end_reason_forced_->Value(row);
  // Without the column, scale 1 and shift 0 leave a value unchanged when applied. decode_read_row
  // repeats these defaults, so change them in both places or the routes will disagree.
  r.tracked_scaling_scale = optional_f32(tracked_scaling_scale_.get(), row, 1.0f);
  r.tracked_scaling_shift = optional_f32(tracked_scaling_shift_.get(), row, 0.0f);
  r.predicted_scaling_scale = optional_f32(predicted_scaling_scale_.get(), row, 1.0f);
  r.predicted_scaling_shift = optional_f32(predicted_scaling_shift_.get(), row, 0.0f);
  r.num_reads_since_mux_change = num_reads_since_mux_change_ ? num_reads_since_mux_change_->Value(row) : 0;
  r.time_since_mux_change = optional_f32(time_since_mux_change_.get(), row, 0.0f);
  r.open_pore_level = optional_f32(open_pore_level_.get(), row, kLevelNotMeasured);
  r.expected_open_pore_level = optional_f32(expected_open_pore_level_.get(), row, kLevelNotMeasured);
  r.selected_read_level = optional_f32(selected_read_level_.get(), row, kLevelNotMeasured);
  return r;
}

// Decodes one row without a view, looking up each column by name on every call. For end_reason and
// pore_type only the row's own entry passes through checked_text, whereas bind passes all entries,
// which makes bind the better fit for many rows of a batch.
Result<ReadData> decode_read_row(const arrow::RecordBatch& b, uint64_t batch_index, int64_t row,
                                 bool alias_mode, const RunLookup& runs) {
  if (row < 0 || row >= b.num_rows()) return row_out_of_range(row, b.num_rows());
  ReadData r;
  auto u64 = [&](const char* name) -> Result<uint64_t> {
    MF_TRY_ASSIGN(auto c, required_column<arrow::UInt64Array>(b, name, is_u64, "Expected UInt64Array"));
    return c->Value(row);
  };
  auto f32 = [&](const char* name) -> Result<float> {
    MF_TRY_ASSIGN(auto c, required_column<arrow::FloatArray>(b, name, is_f32, "Expected Float32Array"));
    return c->Value(row);
  };
  auto opt_f32 = [&](const char* name, float absent) {
    auto c = column_as<arrow::FloatArray>(b, name, is_f32);
    return c ? c->Value(row) : absent;
  };

  // Start: in alias mode a usable `start_sample` wins; otherwise the
  // failure reported is that of `start`.
  auto start_sample = alias_mode ? column_as<arrow::UInt64Array>(b, "start_sample", is_u64) : nullptr;
  if (start_sample) {
    r.start_sample = start_sample->Value(row);
  } else {
    // Reached outside alias mode too, and the lambda's error then tells an absent `start` from one
    // of the wrong type, which bind does not do in alias mode.
    MF_TRY_ASSIGN(r.start_sample, u64("start"));
  }
  auto open_pore = open_pore_column(b, alias_mode);
  r.open_pore_level = open_pore ? open_pore->Value(row) : kLevelNotMeasured;

  MF_TRY_ASSIGN(r.run_info_index, named_run(b, batch_index, row, runs));
  MF_TRY_ASSIGN(auto end_reason, named_text(b, batch_index, row, "end_reason", NullLink::Refused));
  // No text here means a key outside the dictionary, since nulls were refused above; the default
  // of ReadData stays, as in read_data.
  if (end_reason) r.end_reason = end_reason_from_name(*end_reason);

  MF_TRY_ASSIGN(auto ids, read_id_column(b));
  // The null test comes before the bytes are read, because a null slot still has 16 bytes of
  // storage that would pass for an id.
  if (ids->IsNull(row)) return std::unexpected(null_slot_error("read_id", batch_index, row));
  MF_TRY_ASSIGN(r.read_id, read_id_at(*ids, row));

  MF_TRY_ASSIGN(auto read_number,
                required_column<arrow::UInt32Array>(b, "read_number", is_u32, "Expected UInt32Array"));
  r.read_number = read_number->Value(row);
  std::shared_ptr<arrow::UInt32Array> channel_u32;
  std::shared_ptr<arrow::UInt16Array> channel_u16;
  // Both pointers must be empty on entry: channel_column leaves the UInt16 one untouched when
  // UInt32 matches.
  MF_TRY(channel_column(b, kChannelByName, channel_u32, channel_u16));
  r.channel = channel_u32 ? channel_u32->Value(row) : channel_u16->Value(row);
  MF_TRY_ASSIGN(auto well, required_column<arrow::UInt8Array>(b, "well", is_u8, "Expected UInt8Array"));
  r.well = well->Value(row);

  MF_TRY_ASSIGN(auto pore_type, named_text(b, batch_index, row, "pore_type", NullLink::NoText));
  // A null key, a null entry and a key outside the dictionary all end as an empty string. The
  // pointer itself is never null, as in read_data, so users of ReadData can dereference it without
  // a test.
  r.pore_type = std::make_shared<const std::string>(pore_type.value_or(std::string_view()));

  MF_TRY_ASSIGN(r.calibration_offset, f32("calibration_offset"));
  MF_TRY_ASSIGN(r.calibration_scale, f32("calibration_scale"));
  MF_TRY_ASSIGN(r.median_before, f32("median_before"));
  MF_TRY_ASSIGN(auto forced, required_column<arrow::BooleanArray>(b, "end_reason_forced", is_bool,
                                                                  "Expected BooleanArray"));
  r.end_reason_forced = forced->Value(row);
  MF_TRY_ASSIGN(r.num_minknow_events, u64("num_minknow_events"));

  r.tracked_scaling_scale = opt_f32("tracked_scaling_scale", 1.0f);
  r.tracked_scaling_shift = opt_f32("tracked_scaling_shift", 0.0f);
  r.predicted_scaling_scale = opt_f32("predicted_scaling_scale", 1.0f);
  r.predicted_scaling_shift = opt_f32("predicted_scaling_shift", 0.0f);
  auto since_mux = column_as<arrow::UInt32Array>(b, "num_reads_since_mux_change", is_u32);
  // The count has its own line because opt_f32 handles only float columns; an absent count reads
  // as 0, as in read_data.
  r.num_reads_since_mux_change = since_mux ? since_mux->Value(row) : 0;
  r.time_since_mux_change = opt_f32("time_since_mux_change", 0.0f);
  MF_TRY_ASSIGN(r.num_samples, u64("num_samples"));
  r.expected_open_pore_level = opt_f32("expected_open_pore_level", kLevelNotMeasured);
  r.selected_read_level = opt_f32("selected_read_level", kLevelNotMeasured);

  MF_TRY_ASSIGN(auto signal, required_column<arrow::ListArray>(b, "signal", is_list, "Expected ListArray"));
  // Shares signal_rows_at with read_data, so element type and list range are checked alike on both
  // routes.
  MF_TRY_ASSIGN(r.signal_rows, signal_rows_at(*signal, row));
  return r;
}

}  // namespace marrowfin
