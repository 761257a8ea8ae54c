/*
 * Builds a Python dict of read metadata, one entry per column, and can pass it on to a pandas or
 * polars DataFrame. Without a selection the columns are scanned straight from the file; with one,
 * the chosen reads are first decoded to records and then turned into the same column structure.
 * Both routes meet in dict_from_builder, so their keys and their order agree. Numeric columns
 * become numpy arrays, while read ids, pore types and end reasons become lists. A new reference to
 * the dict passes from step to step, and a null pointer means that an exception is already set.
 */
#include "python/reader/columns.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>

#include <fmt/format.h>

#include "core/pod5/reader/read_columns.hpp"
#include "python/kit/convert.hpp"
#include "python/kit/numpy.hpp"
#include "python/reader/args.hpp"
#include "python/reader/reads.hpp"

namespace marrowfin::py {
namespace {

// Inserts a new value (consumed) under `key`; false with an exception set.
bool set_item(PyObject* dict, const char* key, PyObject* value) {
  // PyDict_SetItemString takes a reference of its own, so the one passed in must be dropped here,
  // also when the insertion fails. A null value means its maker failed, and that exception is left
  // in place.
  Ref owned = Ref::steal(value);
  if (!owned) return false;
  return PyDict_SetItemString(dict, key, owned.get()) == 0;
}

// A list of str for texts; equal texts share one immutable str object.
template <class Get>
PyObject* text_list(size_t n, Get&& text_at) {
  // Keyed by the address that text_at returns, not by the characters, so a repeat costs no hashing
  // of text. With 4000 rows pointing at 2 stored texts, 2 str objects are made and the list holds
  // 4000 references to them. Equal texts at different addresses get an object each. An address
  // must keep meaning the same text until the list is built.
  std::unordered_map<const void*, Ref> made;
  return new_list(n, [&](size_t i) -> PyObject* {
    auto [key, text] = text_at(i);
    auto it = made.find(key);
    if (it == made.end()) {
      Ref s = Ref::steal(str_from(text));
      if (!s) return nullptr;
      it = made.emplace(key, std::move(s)).first;
    }
    PyObject* s = it->second.get();
    // The list needs a reference per row; the map's own references go away when this function
    // returns.
    Py_INCREF(s);
    return s;
  });
}

// The name table is filled on the first call and then reused, so a code gives the same data
// pointer each time and text_list can share its str. A code of kEndReasonCount or above is shown
// under the name of code 0 instead of indexing past the table.
PyObject* end_reason_list(const std::vector<uint8_t>& codes) {
  static std::array<std::string_view, kEndReasonCount> names = [] {
    std::array<std::string_view, kEndReasonCount> a;
    for (int i = 0; i < kEndReasonCount; ++i) a[i] = end_reason_name(static_cast<EndReason>(i));
    return a;
  }();
  return text_list(codes.size(), [&](size_t i) {
    std::string_view name = names[codes[i] < kEndReasonCount ? codes[i] : 0];
    return std::pair<const void*, std::string_view>(name.data(), name);
  });
}

// Consumes the columns: each numeric vector is moved into its array. The && chain runs from top to
// bottom and stops at the first failure, so no further Python call is made while an exception is
// set. The order of the lines is also the dict's insertion order, and so the column order a
// DataFrame shows.
PyObject* dict_from_builder(ReadColumns&& b) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  size_t n = b.read_id.size();
  bool ok =
      set_item(d, "read_id", read_id_list(b.read_id)) &&
      set_item(d, "read_number", numpy_array_from_vector(std::move(b.read_number))) &&
      set_item(d, "start_sample", numpy_array_from_vector(std::move(b.start_sample))) &&
      set_item(d, "channel", numpy_array_from_vector(std::move(b.channel))) &&
      set_item(d, "well", numpy_array_from_vector(std::move(b.well))) &&
      set_item(d, "pore_type",
               text_list(n,
                         [&](size_t i) {
                           // The row's pointer serves as the key, so reads that point at the same
                           // stored pore type share one str.
                           return std::pair<const void*, std::string_view>(b.pore_type[i], *b.pore_type[i]);
                         })) &&
      set_item(d, "calibration_offset", numpy_array_from_vector(std::move(b.calibration_offset))) &&
      set_item(d, "calibration_scale", numpy_array_from_vector(std::move(b.calibration_scale))) &&
      set_item(d, "median_before", numpy_array_from_vector(std::move(b.median_before))) &&
      set_item(d, "end_reason", end_reason_list(b.end_reason)) &&
      set_item(d, "end_reason_forced", bytes_to_bool_array(std::move(b.end_reason_forced))) &&
      set_item(d, "run_info_index", numpy_array_from_vector(std::move(b.run_info_index))) &&
      set_item(d, "num_minknow_events", numpy_array_from_vector(std::move(b.num_minknow_events))) &&
      set_item(d, "num_samples", numpy_array_from_vector(std::move(b.num_samples))) &&
      set_item(d, "tracked_scaling_scale", numpy_array_from_vector(std::move(b.tracked_scaling_scale))) &&
      set_item(d, "tracked_scaling_shift", numpy_array_from_vector(std::move(b.tracked_scaling_shift))) &&
      set_item(d, "predicted_scaling_scale", numpy_array_from_vector(std::move(b.predicted_scaling_scale))) &&
      set_item(d, "predicted_scaling_shift", numpy_array_from_vector(std::move(b.predicted_scaling_shift))) &&
      set_item(d, "num_reads_since_mux_change", numpy_array_from_vector(std::move(b.num_reads_since_mux_change))) &&
      set_item(d, "time_since_mux_change", numpy_array_from_vector(std::move(b.time_since_mux_change))) &&
      set_item(d, "open_pore_level", numpy_array_from_vector(std::move(b.open_pore_level))) &&
      set_item(d, "expected_open_pore_level", numpy_array_from_vector(std::move(b.expected_open_pore_level))) &&
      set_item(d, "selected_read_level", numpy_array_from_vector(std::move(b.selected_read_level)));
  // On failure the Ref drops the partly filled dict, together with the values already in it.
  return ok ? dict.release() : nullptr;
}

// Owns `dict` from the first line on, so it is released on each way out, including a failed
// import.
PyObject* import_dataframe(PyObject* dict, const char* module_name, const char* hint) {
  Ref owned = Ref::steal(dict);
  Ref module = Ref::steal(PyImport_ImportModule(module_name));
  if (!module) {
    // Only the package itself being absent becomes the install hint; any
    // other failure inside the import (or an interrupt) propagates as it is.
    if (PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) {
      // PyErr_Fetch clears the pending error and hands over its three references. Normalizing
      // makes the value a real exception instance, which is needed to read its `name` attribute.
      // With pandas absent, `name` is "pandas" and the hint replaces the error; with pandas
      // present but a module it imports absent, `name` is that other module and the original error
      // goes back.
      PyObject *type, *value, *tb;
      PyErr_Fetch(&type, &value, &tb);
      PyErr_NormalizeException(&type, &value, &tb);
      Ref t = Ref::steal(type), v = Ref::steal(value), tr = Ref::steal(tb);
      Ref name = Ref::steal(v ? PyObject_GetAttrString(v.get(), "name") : nullptr);
      // A failed attribute lookup sets an error of its own, which must not linger beside the one
      // being examined.
      if (!name) PyErr_Clear();
      bool missing = name && PyUnicode_Check(name.get()) &&
                     PyUnicode_CompareWithASCIIString(name.get(), module_name) == 0;
      if (missing) {
        PyErr_SetString(PyExc_ImportError, hint);
        return nullptr;
      }
      // PyErr_Restore takes over the three references, hence the release() calls; without them
      // they would be dropped twice.
      PyErr_Restore(t.release(), v.release(), tr.release());
    }
    return nullptr;
  }
  Ref frame = Ref::steal(PyObject_GetAttrString(module.get(), "DataFrame"));
  if (!frame) return nullptr;
  return PyObject_CallFunctionObjArgs(frame.get(), owned.get(), nullptr);
}

}  // namespace

PyObject* read_data_columns_dict(const std::vector<ReadData>& records) {
  return dict_from_builder(read_columns_of(records));
}

// An empty list is still a selection and takes the record route; None is what asks for the whole
// file. missing_ok has no effect without a selection.
PyObject* reader_columns_dict(const FileReader& file,
                              const std::optional<std::vector<std::string>>& selection, bool missing_ok) {
  if (selection) {
    std::vector<ReadData> records;
    if (!collect_reads(file, selection_ids_of(*selection), missing_ok, records)) return nullptr;
    return read_data_columns_dict(records);
  }
  // The scan runs first, as the argument, and the file check is applied to its result, so one test
  // below covers an error from either.
  auto built = file.unless_changed(read_columns(file));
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

// The dict is complete before pandas or polars is imported, so an absent package is reported after
// the columns have been built. A null dict is passed through with its exception, and the Dict kind
// hands the caller's reference straight back.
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
