/*
 * Gathers read metadata into parallel columns, where one position across the columns describes one
 * read. The rows come either from a file's reads table or from records already decoded. For a
 * file, each batch is bound to a view and appended in turn, so rows keep storage order and the
 * first error ends the whole call. An optional column that a batch lacks is filled with a default,
 * which keeps the columns the same length from batch to batch.
 */
#include "core/pod5/reader/read_columns.hpp"

#include <fmt/format.h>

#include "core/pod5/reader/reads_batches.hpp"

namespace marrowfin {
namespace {

// Copies the column's values in bulk, converting where T is wider. The validity bitmap is not
// consulted, so a slot marked null contributes whatever value lies under it.
template <class T, class A>
void append_values(std::vector<T>& out, const A& column) {
  const auto* v = column.raw_values();  // honours the array's offset
  out.insert(out.end(), v, v + column.length());
}

// A null `column` means the batch lacks it; `n` must then be the batch's row count, or later rows
// would shift against the other columns.
void append_f32_or_fill(std::vector<float>& out, const arrow::FloatArray* column, int64_t n, float fill) {
  if (column)
    append_values(out, *column);
  else
    out.insert(out.end(), static_cast<size_t>(n), fill);
}

// Both checks that can refuse a batch come before the first append, so a refused batch leaves `b`
// as it was.
Status append_batch(ReadColumns& b, const ReadsBatchView& view) {
  int64_t n = view.num_rows();
  const auto& ids = view.read_ids();
  // An empty batch passes whatever its id width, since no id is read from it.
  if (n > 0 && ids.byte_width() != 16) {
    return std::unexpected(read_id_width_error(ids.byte_width()));
  }
  // Static because `b.pore_type` keeps its address after this call, and nothing in `b.texts` owns
  // it.
  static const std::string empty;
  const auto& pore_keys = view.pore_type_keys();
  const auto& pore_texts = view.pore_type_texts();
  const auto& end_keys = view.end_reason_keys();
  const auto& end_codes = view.end_reason_codes();
  const auto& forced = view.end_reason_forced();
  // Slots marked null are looked for only in a batch that has them.
  const bool null_links = view.has_null_links();
  if (null_links) {
    for (int64_t r = 0; r < n; ++r) MF_TRY(view.check_null_links(r));
  }
  // Holds the batch's texts for as long as the columns live, since the rows below store bare
  // pointers to them.
  for (const auto& t : pore_texts) b.texts.push_back(t);
  for (int64_t r = 0; r < n; ++r) {
    b.read_id.push_back(ReadId::from_bytes(ids.GetValue(r)));
    // A null slot becomes -1, which the range test below turns into the empty text. With three
    // texts, key 2 gives the last one, while 3 and -1 both give the empty text.
    int16_t pk = null_links && pore_keys.IsNull(r) ? int16_t{-1} : pore_keys.Value(r);
    b.pore_type.push_back(pk >= 0 && static_cast<size_t>(pk) < pore_texts.size() ? pore_texts[pk].get()
                                                                                 : &empty);
    int16_t ek = end_keys.Value(r);
    // A key outside the batch's codes is not an error; the row gets Unknown.
    b.end_reason.push_back(static_cast<uint8_t>(
        ek >= 0 && static_cast<size_t>(ek) < end_codes.size() ? end_codes[ek] : EndReason::Unknown));
    b.end_reason_forced.push_back(forced.Value(r) ? 1 : 0);
  }
  append_values(b.read_number, view.read_number());
  append_values(b.start_sample, view.start());
  if (view.channel_u32()) {
    append_values(b.channel, *view.channel_u32());
  } else {
    const uint16_t* c = view.channel_u16()->raw_values();
    b.channel.insert(b.channel.end(), c, c + n);  // widened
  }
  append_values(b.well, view.well());
  append_values(b.calibration_offset, view.calibration_offset());
  append_values(b.calibration_scale, view.calibration_scale());
  append_values(b.median_before, view.median_before());
  view.run_info_runs().append(b.run_info_index, view.run_info_keys().raw_values(), n);
  append_values(b.num_minknow_events, view.num_minknow_events());
  append_values(b.num_samples, view.num_samples());
  // Scale 1 and shift 0 together leave a value unchanged, so an absent scaling reads as no
  // scaling.
  append_f32_or_fill(b.tracked_scaling_scale, view.tracked_scaling_scale(), n, 1.0f);
  append_f32_or_fill(b.tracked_scaling_shift, view.tracked_scaling_shift(), n, 0.0f);
  append_f32_or_fill(b.predicted_scaling_scale, view.predicted_scaling_scale(), n, 1.0f);
  append_f32_or_fill(b.predicted_scaling_shift, view.predicted_scaling_shift(), n, 0.0f);
  if (view.num_reads_since_mux_change())
    append_values(b.num_reads_since_mux_change, *view.num_reads_since_mux_change());
  else
    b.num_reads_since_mux_change.insert(b.num_reads_since_mux_change.end(), static_cast<size_t>(n), 0u);
  append_f32_or_fill(b.time_since_mux_change, view.time_since_mux_change(), n, 0.0f);
  // An absent level gets the marker rather than 0, which could pass for a measurement.
  append_f32_or_fill(b.open_pore_level, view.open_pore_level(), n, kLevelNotMeasured);
  append_f32_or_fill(b.expected_open_pore_level, view.expected_open_pore_level(), n, kLevelNotMeasured);
  append_f32_or_fill(b.selected_read_level, view.selected_read_level(), n, kLevelNotMeasured);
  return ok();
}

}  // namespace

// `texts` is left out because it grows with each batch's pore-type texts, not with rows.
void ReadColumns::reserve(size_t n) {
  auto more = [n](auto& v) { v.reserve(n); };
  more(read_id);
  more(read_number);
  more(start_sample);
  more(channel);
  more(well);
  more(pore_type);
  more(calibration_offset);
  more(calibration_scale);
  more(median_before);
  more(end_reason);
  more(end_reason_forced);
  more(run_info_index);
  more(num_minknow_events);
  more(num_samples);
  more(tracked_scaling_scale);
  more(tracked_scaling_shift);
  more(predicted_scaling_scale);
  more(predicted_scaling_shift);
  more(num_reads_since_mux_change);
  more(time_since_mux_change);
  more(open_pore_level);
  more(expected_open_pore_level);
  more(selected_read_level);
}

Result<ReadColumns> read_columns(const FileReader& file) {
  ReadColumns b;
  MF_TRY_ASSIGN(auto table, FileReadsTable::of(file));
  b.reserve(table->row_capacity());
  for (uint64_t i = 0; i < table->batch_count(); ++i) {
    MF_TRY_ASSIGN(auto batch, table->batch(i));
    // Binding is done per batch, so an optional column may be present in one batch and filled in
    // the next.
    MF_TRY_ASSIGN(ReadsBatchView view,
                  ReadsBatchView::bind(batch, i, /*alias_mode=*/false, file.run_lookup()));
    MF_TRY(append_batch(b, view));
  }
  return b;
}

ReadColumns read_columns_of(const std::vector<ReadData>& records) {
  ReadColumns b;
  b.reserve(records.size());
  for (const ReadData& r : records) {
    b.read_id.push_back(r.read_id);
    b.read_number.push_back(r.read_number);
    b.start_sample.push_back(r.start_sample);
    b.channel.push_back(r.channel);
    b.well.push_back(r.well);
    // Only the address is stored and `texts` stays empty, so the records must outlive the returned
    // columns.
    b.pore_type.push_back(&r.pore_type_text());
    b.calibration_offset.push_back(r.calibration_offset);
    b.calibration_scale.push_back(r.calibration_scale);
    b.median_before.push_back(r.median_before);
    b.end_reason.push_back(static_cast<uint8_t>(r.end_reason));
    b.end_reason_forced.push_back(r.end_reason_forced ? 1 : 0);
    b.run_info_index.push_back(r.run_info_index);
    b.num_minknow_events.push_back(r.num_minknow_events);
    b.num_samples.push_back(r.num_samples);
    b.tracked_scaling_scale.push_back(r.tracked_scaling_scale);
    b.tracked_scaling_shift.push_back(r.tracked_scaling_shift);
    b.predicted_scaling_scale.push_back(r.predicted_scaling_scale);
    b.predicted_scaling_shift.push_back(r.predicted_scaling_shift);
    b.num_reads_since_mux_change.push_back(r.num_reads_since_mux_change);
    b.time_since_mux_change.push_back(r.time_since_mux_change);
    b.open_pore_level.push_back(r.open_pore_level);
    b.expected_open_pore_level.push_back(r.expected_open_pore_level);
    b.selected_read_level.push_back(r.selected_read_level);
  }
  return b;
}

}  // namespace marrowfin
