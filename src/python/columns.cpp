/*
 * Turns read metadata into a dict of columns and, on request, into a pandas or polars DataFrame.
 * Two routes fill the same ReadColumnsBuilder: a whole file is copied batch by batch from its
 * Arrow columns, while a selection is first collected as ReadData records and appended row by row.
 * dict_from_builder then moves the vectors out into arrays and lists, which uses the builder up.
 * Rows are matched by position alone, so both routes must add exactly one entry per read to every
 * column. Functions that return a PyObject pointer report failure as null with a Python exception
 * set.
 */
#include "python/columns.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>

#include <fmt/format.h>

#include "core/pod5/reader/reads_batches.hpp"
#include "python/common_args.hpp"
#include "python/kit/convert.hpp"
#include "python/kit/numpy.hpp"
#include "python/reader_reads.hpp"

namespace marrowfin::py {
namespace {

// One growable sequence per exported column, in dict order.
struct ReadColumnsBuilder {
  // Its length is the row count that dict_from_builder uses.
  std::vector<ReadId> read_id;
  std::vector<uint32_t> read_number;
  std::vector<uint64_t> start_sample;
  std::vector<uint32_t> channel;
  std::vector<uint8_t> well;
  // The address also serves as the key by which text_list shares str objects. When the rows come
  // from ReadData records, the pointers lead into those records and `texts` stays empty.
  std::vector<const std::string*> pore_type;  // shared texts, kept alive by `texts`
  std::vector<float> calibration_offset, calibration_scale, median_before;
  // Kept as the numeric code; end_reason_list swaps in the names at the end.
  std::vector<uint8_t> end_reason;
  // One byte of 0 or 1 per row, because std::vector<bool> packs bits and has no plain buffer to
  // hand over.
  std::vector<uint8_t> end_reason_forced;
  std::vector<uint32_t> run_info_index;
  std::vector<uint64_t> num_minknow_events, num_samples;
  std::vector<float> tracked_scaling_scale, tracked_scaling_shift, predicted_scaling_scale,
      predicted_scaling_shift;
  std::vector<uint32_t> num_reads_since_mux_change;
  std::vector<float> time_since_mux_change, open_pore_level, expected_open_pore_level, selected_read_level;
  std::vector<SharedText> texts;  // owners of the pore-type texts

  // Room for `n` rows in all; called once, before the rows are appended.
  void reserve(size_t n) {
    // `texts` is left out on purpose: it grows by the pore-type dictionary of each batch, not by
    // rows.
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
};

template <class T, class A>
void append_values(std::vector<T>& out, const A& column) {
  // The whole value buffer is copied without reading the validity bits, so a row is added for
  // every slot.
  const auto* v = column.raw_values();  // honours the array's offset
  out.insert(out.end(), v, v + column.length());
}

// A null `column` means the batch does not carry it. The `n` fill values keep the column as long
// as the others; adding nothing would shift the rows of later batches against their read ids.
void append_f32_or_fill(std::vector<float>& out, const arrow::FloatArray* column, int64_t n, float fill) {
  if (column)
    append_values(out, *column);
  else
    out.insert(out.end(), static_cast<size_t>(n), fill);
}

// Adds the rows of one batch to every column. An error can only come from the width check, which
// runs before anything is appended.
Status append_batch(ReadColumnsBuilder& b, const ReadsBatchView& view) {
  int64_t n = view.num_rows();
  const auto& ids = view.read_ids();
  // ReadId::from_bytes below takes a bare pointer with no length, so the width has to be settled
  // first. An empty batch reads no ids and passes whatever its width.
  if (n > 0 && ids.byte_width() != 16) {
    return fail(
        err::InvalidUuid{fmt::format("invalid length: expected 16 bytes, found {}", ids.byte_width())});
  }
  // Static because its address goes into the builder, which outlives this call; one address also
  // means one shared str for the rows without a pore type.
  static const std::string empty;
  const auto& pore_keys = view.pore_type_keys();
  const auto& pore_texts = view.pore_type_texts();
  const auto& end_keys = view.end_reason_keys();
  const auto& end_codes = view.end_reason_codes();
  const auto& forced = view.end_reason_forced();
  // The view is gone after this batch, while the builder keeps raw pointers to these strings until
  // the dict is made. Without the owners here those pointers could dangle.
  for (const auto& t : pore_texts) b.texts.push_back(t);
  for (int64_t r = 0; r < n; ++r) {
    b.read_id.push_back(ReadId::from_bytes(ids.GetValue(r)));
    // With 3 texts, keys 0 to 2 pick a text, while -1 or 3 gives the empty string.
    int16_t pk = pore_keys.Value(r);
    b.pore_type.push_back(pk >= 0 && static_cast<size_t>(pk) < pore_texts.size() ? pore_texts[pk].get()
                                                                                 : &empty);
    // Same range rule as for the pore type, with Unknown as the fallback.
    int16_t ek = end_keys.Value(r);
    b.end_reason.push_back(static_cast<uint8_t>(
        ek >= 0 && static_cast<size_t>(ek) < end_codes.size() ? end_codes[ek] : EndReason::Unknown));
    b.end_reason_forced.push_back(forced.Value(r) ? 1 : 0);
  }
  append_values(b.read_number, view.read_number());
  append_values(b.start_sample, view.start());
  // The channel column comes in one of two widths. The 16-bit column is dereferenced without a
  // test, so a view must have it whenever the 32-bit one is null.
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
  // Keys are signed 16-bit and the column is unsigned 32-bit: 5 stays 5, and -1 becomes
  // 4294967295.
  const int16_t* keys = view.run_info_keys().raw_values();
  for (int64_t r = 0; r < n; ++r)
    b.run_info_index.push_back(static_cast<uint32_t>(static_cast<int32_t>(keys[r])));
  append_values(b.num_minknow_events, view.num_minknow_events());
  append_values(b.num_samples, view.num_samples());
  // Scales are filled with 1 and shifts with 0, so a missing scaling reads as no change.
  append_f32_or_fill(b.tracked_scaling_scale, view.tracked_scaling_scale(), n, 1.0f);
  append_f32_or_fill(b.tracked_scaling_shift, view.tracked_scaling_shift(), n, 0.0f);
  append_f32_or_fill(b.predicted_scaling_scale, view.predicted_scaling_scale(), n, 1.0f);
  append_f32_or_fill(b.predicted_scaling_shift, view.predicted_scaling_shift(), n, 0.0f);
  if (view.num_reads_since_mux_change())
    append_values(b.num_reads_since_mux_change, *view.num_reads_since_mux_change());
  else
    b.num_reads_since_mux_change.insert(b.num_reads_since_mux_change.end(), static_cast<size_t>(n), 0u);
  append_f32_or_fill(b.time_since_mux_change, view.time_since_mux_change(), n, 0.0f);
  append_f32_or_fill(b.open_pore_level, view.open_pore_level(), n, 0.0f);
  append_f32_or_fill(b.expected_open_pore_level, view.expected_open_pore_level(), n, 0.0f);
  append_f32_or_fill(b.selected_read_level, view.selected_read_level(), n, 0.0f);
  return ok();
}

// Inserts a new value (consumed) under `key`; false with an exception set.
bool set_item(PyObject* dict, const char* key, PyObject* value) {
  // PyDict_SetItemString adds its own reference and does not take ours, so the Ref drops the one
  // passed in, on failure as well. A null `value` is a failed conversion whose exception is
  // already set.
  Ref owned = Ref::steal(value);
  if (!owned) return false;
  return PyDict_SetItemString(dict, key, owned.get()) == 0;
}

// A list of str for texts; equal texts share one immutable str object.
template <class Get>
PyObject* text_list(size_t n, Get&& text_at) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!list) return nullptr;
  // Keyed by address, not by content: rows with keys A, A, B, A make two str objects. Equal texts
  // stored at different addresses get one each.
  std::unordered_map<const void*, Ref> made;
  for (size_t i = 0; i < n; ++i) {
    auto [key, text] = text_at(i);
    auto it = made.find(key);
    if (it == made.end()) {
      Ref s = Ref::steal(str_from(text));
      if (!s) return nullptr;
      it = made.emplace(key, std::move(s)).first;
    }
    PyObject* s = it->second.get();
    // PyList_SetItem takes over a reference, and the map keeps its own until it is destroyed, so
    // each slot needs one more.
    Py_INCREF(s);
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), s);
  }
  return list.release();
}

PyObject* end_reason_list(const std::vector<uint8_t>& codes) {
  // Built once, on the first call. The name views stay put afterwards, so name.data() is a stable
  // key for text_list.
  static std::array<std::string_view, kEndReasonCount> names = [] {
    std::array<std::string_view, kEndReasonCount> a;
    for (int i = 0; i < kEndReasonCount; ++i) a[i] = end_reason_name(static_cast<EndReason>(i));
    return a;
  }();
  return text_list(codes.size(), [&](size_t i) {
    // A code beyond the table takes the name at entry 0, which keeps the index in range.
    std::string_view name = names[codes[i] < kEndReasonCount ? codes[i] : 0];
    return std::pair<const void*, std::string_view>(name.data(), name);
  });
}

PyObject* dict_from_builder(ReadColumnsBuilder&& b) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  // Read from read_id, which is passed on without being moved; most of the other vectors are
  // emptied in the chain below.
  size_t n = b.read_id.size();
  // The order of this chain is the column order of the dict. It stops at the first failure,
  // leaving that exception set, and the Ref then frees the partly filled dict.
  bool ok =
      set_item(d, "read_id", read_id_list(b.read_id)) &&
      set_item(d, "read_number", vector_to_array(std::move(b.read_number))) &&
      set_item(d, "start_sample", vector_to_array(std::move(b.start_sample))) &&
      set_item(d, "channel", vector_to_array(std::move(b.channel))) &&
      set_item(d, "well", vector_to_array(std::move(b.well))) &&
      set_item(d, "pore_type",
               text_list(n,
                         [&](size_t i) {
                           // Dereferenced without a test: both routes store the address of a real
                           // string, if need be an empty one.
                           return std::pair<const void*, std::string_view>(b.pore_type[i], *b.pore_type[i]);
                         })) &&
      set_item(d, "calibration_offset", vector_to_array(std::move(b.calibration_offset))) &&
      set_item(d, "calibration_scale", vector_to_array(std::move(b.calibration_scale))) &&
      set_item(d, "median_before", vector_to_array(std::move(b.median_before))) &&
      set_item(d, "end_reason", end_reason_list(b.end_reason)) &&
      set_item(d, "end_reason_forced", bytes_to_bool_array(std::move(b.end_reason_forced))) &&
      set_item(d, "run_info_index", vector_to_array(std::move(b.run_info_index))) &&
      set_item(d, "num_minknow_events", vector_to_array(std::move(b.num_minknow_events))) &&
      set_item(d, "num_samples", vector_to_array(std::move(b.num_samples))) &&
      set_item(d, "tracked_scaling_scale", vector_to_array(std::move(b.tracked_scaling_scale))) &&
      set_item(d, "tracked_scaling_shift", vector_to_array(std::move(b.tracked_scaling_shift))) &&
      set_item(d, "predicted_scaling_scale", vector_to_array(std::move(b.predicted_scaling_scale))) &&
      set_item(d, "predicted_scaling_shift", vector_to_array(std::move(b.predicted_scaling_shift))) &&
      set_item(d, "num_reads_since_mux_change", vector_to_array(std::move(b.num_reads_since_mux_change))) &&
      set_item(d, "time_since_mux_change", vector_to_array(std::move(b.time_since_mux_change))) &&
      set_item(d, "open_pore_level", vector_to_array(std::move(b.open_pore_level))) &&
      set_item(d, "expected_open_pore_level", vector_to_array(std::move(b.expected_open_pore_level))) &&
      set_item(d, "selected_read_level", vector_to_array(std::move(b.selected_read_level)));
  return ok ? dict.release() : nullptr;
}

// Builds all columns without making a ReadData per read. An error in any batch drops the rows
// gathered so far.
Result<ReadColumnsBuilder> columnar_route(const FileReader& file) {
  ReadColumnsBuilder b;
  MF_TRY_ASSIGN(auto table, FileReadsTable::of(file));
  // Sized for the whole table up front, so the vectors need not regrow from batch to batch.
  b.reserve(table->row_capacity());
  for (uint64_t i = 0; i < table->batch_count(); ++i) {
    MF_TRY_ASSIGN(auto batch, table->batch(i));
    MF_TRY_ASSIGN(ReadsBatchView view, ReadsBatchView::bind(batch, /*alias_mode=*/false));
    MF_TRY(append_batch(b, view));
  }
  return b;
}

PyObject* import_dataframe(PyObject* dict, const char* module_name, const char* hint) {
  // Takes over the caller's reference at once, so the dict is released on every way out, including
  // a failed import.
  Ref owned = Ref::steal(dict);
  Ref module = Ref::steal(PyImport_ImportModule(module_name));
  if (!module) {
    // Only the package itself being absent becomes the install hint; any
    // other failure inside the import (or an interrupt) propagates as it is.
    if (PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) {
      // PyErr_Fetch clears the error and hands over three references. Normalizing makes `value` a
      // real exception object, so that its `name` attribute can be read.
      PyObject *type, *value, *tb;
      PyErr_Fetch(&type, &value, &tb);
      PyErr_NormalizeException(&type, &value, &tb);
      Ref t = Ref::steal(type), v = Ref::steal(value), tr = Ref::steal(tb);
      Ref name = Ref::steal(v ? PyObject_GetAttrString(v.get(), "name") : nullptr);
      // The failed lookup set an error of its own, which must not linger while the first one is
      // put back.
      if (!name) PyErr_Clear();
      // If pandas is installed but one of its own imports is absent, `name` holds that other
      // module, the comparison fails and the original error goes on to the caller.
      bool missing = name && PyUnicode_Check(name.get()) &&
                     PyUnicode_CompareWithASCIIString(name.get(), module_name) == 0;
      if (missing) {
        PyErr_SetString(PyExc_ImportError, hint);
        return nullptr;
      }
      // PyErr_Restore takes the references back, hence the releases.
      PyErr_Restore(t.release(), v.release(), tr.release());
    }
    return nullptr;
  }
  Ref frame = Ref::steal(PyObject_GetAttrString(module.get(), "DataFrame"));
  if (!frame) return nullptr;
  return PyObject_CallFunctionObjArgs(frame.get(), owned.get(), nullptr);
}

}  // namespace

// The builder points into `records` for the pore types, so they must stay alive and unmoved until
// dict_from_builder has made the str objects, which happens before this returns.
PyObject* read_data_columns_dict(const std::vector<ReadData>& records) {
  ReadColumnsBuilder b;
  b.reserve(records.size());
  for (const ReadData& r : records) {
    b.read_id.push_back(r.read_id);
    b.read_number.push_back(r.read_number);
    b.start_sample.push_back(r.start_sample);
    b.channel.push_back(r.channel);
    b.well.push_back(r.well);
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
  return dict_from_builder(std::move(b));
}

PyObject* reader_columns_dict(const FileReader& file,
                              const std::optional<std::vector<std::string>>& selection, bool missing_ok) {
  if (selection) {
    std::vector<ReadData> records;
    // False means the Python exception is already set, so nothing is translated here.
    if (!collect_reads(file, selection, missing_ok, records)) return nullptr;
    return read_data_columns_dict(records);
  }
  // The build is an argument, so it has finished before unless_changed runs and decides on the
  // result.
  auto built = file.unless_changed(columnar_route(file));
  if (!built) return pod5_error_to_pyerr(built.error());
  return dict_from_builder(std::move(*built));
}

PyObject* import_pandas_dataframe(PyObject* dict) {
  return import_dataframe(dict, "pandas",
                          "pandas is required for to_pandas(); install pandas or use to_dict()");
}

PyObject* import_polars_dataframe(PyObject* dict) {
  return import_dataframe(dict, "polars",
                          "polars is required for to_polars(); install polars or use to_dict()");
}

// Consumes `dict`. A null passes straight through with its exception, so a call that builds the
// dict can be nested in the argument. Kinds other than Pandas and Polars get the dict itself.
PyObject* finish_export(PyObject* dict, ExportKind kind) {
  if (!dict) return nullptr;
  switch (kind) {
    case ExportKind::Pandas:
      return import_pandas_dataframe(dict);
    case ExportKind::Polars:
      return import_polars_dataframe(dict);
    default:
      return dict;
  }
}

}  // namespace marrowfin::py
