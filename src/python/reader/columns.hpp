// Read metadata as 23 typed columns, and as pandas or polars DataFrames.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/pod5/reader/file_reader.hpp"
#include "core/pod5/reads_table.hpp"
#include "python/kit/python.hpp"
#include "python/reader/args.hpp"

namespace marrowfin::py {

// Columnar route (no selection) or record route (with one). Returns a new
// dict, or nullptr with an exception set.
PyObject* reader_columns_dict(const FileReader& file,
                              const std::optional<std::vector<std::string>>& selection, bool missing_ok);
// The record route over decoded records, in their order.
PyObject* read_data_columns_dict(const std::vector<ReadData>& records);

// Imports pandas / polars and calls its DataFrame on the dict (consumed).
PyObject* import_pandas_dataframe(PyObject* dict);
PyObject* import_polars_dataframe(PyObject* dict);

enum class ExportKind { Dict, Pandas, Polars };
// Wraps a finished dict per the export kind.
PyObject* finish_export(PyObject* dict, ExportKind kind);

// The to_dict / to_pandas / to_polars methods of a class, from the one
// function that builds its dict: `Columns(self, selection, missing_ok)`
// returns a new dict, or nullptr with an exception set.
template <PyObject* (*Columns)(PyObject*, const std::optional<std::vector<std::string>>&, bool)>
struct ExportMethods {
  static PyObject* run(PyObject* self, PyObject* args, PyObject* kwargs, ExportKind kind, const char* fname) {
    BoundArgs<2> a;
    std::optional<std::vector<std::string>> selection;
    bool missing_ok;
    if (!parse_selection_args(args, kwargs, fname, a, selection, missing_ok)) return nullptr;
    return finish_export(Columns(self, selection, missing_ok), kind);
  }
  static PyObject* to_dict(PyObject* self, PyObject* args, PyObject* kwargs) {
    return run(self, args, kwargs, ExportKind::Dict, "to_dict()");
  }
  static PyObject* to_pandas(PyObject* self, PyObject* args, PyObject* kwargs) {
    return run(self, args, kwargs, ExportKind::Pandas, "to_pandas()");
  }
  static PyObject* to_polars(PyObject* self, PyObject* args, PyObject* kwargs) {
    return run(self, args, kwargs, ExportKind::Polars, "to_polars()");
  }
};

}  // namespace marrowfin::py
