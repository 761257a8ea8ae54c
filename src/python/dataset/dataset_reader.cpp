/*
 * Defines the Python type marrowfin.DatasetReader, which presents many POD5 files as one dataset.
 * The constructor turns its arguments into plain C++ values, finds and opens the files with the
 * GIL released, and wraps the result as a shared, const Dataset. Later calls reach that Dataset
 * through with_dataset or the shell and turn its results into Python objects or exceptions. The
 * tables near the end bind these functions, along with the read and signal methods declared in
 * other headers, to the type; they feed the slots, then the spec, then dataset_reader_type.
 */
#include "python/dataset/dataset_reader.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/pod5/sidecar/per_file_source.hpp"
#include "python/dataset/iterator.hpp"
#include "python/dataset/object.hpp"
#include "python/dataset/reads.hpp"
#include "python/dataset/signals.hpp"
#include "python/kit/convert.hpp"
#include "python/kit/entry.hpp"
#include "python/reader/args.hpp"
#include "python/reader/columns.hpp"
#include "python/records/run_info.hpp"

namespace marrowfin::py {
namespace {

// Clears a TypeError, which only says that `path` is not what was tried,
// and returns true. Any other exception stays set, with the note naming
// `path`, and gives false: what Python code raised while `path` was read (a
// path's own __fspath__, a sequence's iteration) and the ValueError of a NUL
// byte reach the caller.
bool clear_type_error() {
  // PyErr_ExceptionMatches must not be called with no exception set, and that case does occur:
  // to_inputs can reject a str without raising anything.
  if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_TypeError)) {
    add_param_note("path");
    return false;
  }
  PyErr_Clear();
  return true;
}

// `path` as one path, or as a sequence of paths; TypeError when it is
// neither.
bool to_inputs(PyObject* o, std::vector<std::string>& out) {
  std::string one;
  // One path is tried first; only a TypeError from it leads on to the sequence.
  if (to_path(o, one)) {
    out.push_back(std::move(one));
    return true;
  }
  if (!clear_type_error()) return false;
  out.clear();
  // A str that failed as a path must not be iterated, or each of its characters would be tried as
  // a path.
  bool ok = !PyUnicode_Check(o) && for_each_in_sequence(o, [&](PyObject* item) {
    std::string p;
    // Stops at the first bad item. If that was a TypeError, the general message below replaces it;
    // other exceptions stay.
    if (!to_path(item, p)) return false;
    out.push_back(std::move(p));
    return true;
  });
  if (ok) return true;
  if (!clear_type_error()) return false;
  PyErr_SetString(PyExc_TypeError, "path must be a str, PathLike, or a list of them");
  return false;
}

// Gives the invalid-state error a ValueError with its own text: file "a.pod5" and text "t" read
// "a.pod5: t". Other errors go through the mapping shared with the rest of the POD5 code.
PyObject* raise_construction_error(const Pod5Error& e) {
  // The no-files message and other invalid-state texts read bare, after
  // the file they concern, if any.
  if (auto* state = e.as<err::InvalidState>()) {
    return raise(PyExc_ValueError, e.file().empty() ? state->text : e.file() + ": " + state->text);
  }
  return pod5_error_to_pyerr(e);
}

PyObject* dataset_reader_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Params<3> params{"DatasetReader()", {"path", "recursive", "pattern"}, 1};
  BoundArgs<3> a;
  if (!params.bind(args, kwargs, a)) return nullptr;
  // These defaults hold when the argument is left out, and are repeated in the class docstring;
  // change both together.
  bool recursive = true;
  std::string pattern = "*.pod5";
  if (a[1] && !convert("recursive", [&] { return to_bool(a[1], recursive); })) return nullptr;
  if (a[2] && !convert("pattern", [&] { return to_str(a[2], pattern); })) return nullptr;
  std::vector<std::string> inputs;
  if (!to_inputs(a[0], inputs)) return nullptr;

  // Only the suffix taken from the pattern reaches the directory scan. It is copied into a string
  // of its own.
  std::string suffix(pattern_suffix(pattern));
  ReaderCacheOptions options = reader_cache_options_from_env();  // on this thread, before fanning out
  options.sidecar = per_file_sidecar_source();
  // Finding and opening files can take long, so other Python threads run meanwhile. The lambda
  // must not touch Python objects, which is why the arguments were converted beforehand and errors
  // come back as a Result, raised only once the GIL is held again.
  Result<std::vector<DatasetFile>> files = without_gil([&]() -> Result<std::vector<DatasetFile>> {
    MF_TRY_ASSIGN(std::vector<DatasetPath> paths, dataset_paths(inputs, recursive, suffix));
    return open_dataset_files(paths, options);
  });
  if (!files) return raise_construction_error(files.error());

  // Shared ownership lets the Dataset outlive this object if another holder remains; const keeps
  // it unchanged after construction.
  return DatasetReaderShell::wrap(type, DatasetReaderState{std::make_shared<const Dataset>(std::move(*files))});
}

PyObject* dataset_reader_repr(PyObject* self) {
  return with_dataset(self, [](const Dataset& ds) -> PyObject* {
    // The count can fail, so repr() can raise.
    auto count = ds.read_count();
    if (!count) return pod5_error_to_pyerr(count.error());
    return str_from(fmt::format("DatasetReader(files={}, reads={})", ds.files().size(), *count));
  });
}

Py_ssize_t dataset_reader_len(PyObject* self) {
  return DatasetReaderShell::len(self, [](DatasetReaderState& d) { return d.dataset->read_count(); });
}

PyObject* get_paths(PyObject* self, void*) {
  return with_dataset(self, [](const Dataset& ds) {
    return list_of(ds.files(), [](const DatasetFile& f) { return path_text(f.path); });
  });
}

PyObject* get_file_count(PyObject* self, void*) {
  return with_dataset(self, [](const Dataset& ds) { return PyLong_FromSize_t(ds.files().size()); });
}

PyObject* get_read_count(PyObject* self, void*) {
  return with_dataset(self, [](const Dataset& ds) { return to_py(ds.read_count()); });
}

PyObject* get_run_infos(PyObject* self, void*) {
  return with_dataset(self, [](const Dataset& ds) -> PyObject* {
    std::vector<RunInfo> kept;
    kept.reserve(ds.run_infos().size());
    // The dataset hands out pointers to its own records, while the conversion takes a vector of
    // values, so each record is cloned. The order is kept because run_info_index is a position in
    // this list.
    for (const RunInfo* info : ds.run_infos()) kept.push_back(info->clone());
    return run_info_list_to_py(kept);
  });
}

PyObject* dataset_reader_enter(PyObject* self, PyObject*) {
  // Nothing to do on entry, as the constructor has already opened the files.
  return DatasetReaderShell::enter(self, [](DatasetReaderState&) {});
}

PyObject* dataset_reader_iter(PyObject* self) {
  // The iterator is given the Python object, not the Dataset behind it.
  return with_dataset(self, [self](const Dataset&) { return new_dataset_read_iterator(self); });
}

// The setters are null, which makes the attributes read-only. The null entry ends the table.
PyGetSetDef dataset_reader_getset[] = {
    {"paths", MF_GETTER(get_paths), nullptr, "Paths of the POD5 files in this dataset, in sorted order.",
     nullptr},
    {"file_count", MF_GETTER(get_file_count), nullptr, "Number of POD5 files in the dataset.", nullptr},
    {"read_count", MF_GETTER(get_read_count), nullptr, "Total number of reads across all files.", nullptr},
    {"run_infos", MF_GETTER(get_run_infos), nullptr,
     "All run info records across the dataset, deduplicated by acquisition id.\n\n"
     "The run_info_index of every read the dataset hands out is its run's\n"
     "position in this list.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The records are released before the DataFrame is built.
PyObject* dataset_columns(PyObject* self, const std::optional<std::vector<std::string>>& selection,
                          bool missing_ok) {
  return with_dataset(self, [&](const Dataset& ds) -> PyObject* {
    // Goes through records even without a selection, unlike the export of a single file. They live
    // only inside this lambda, which is enough because the dict holds its own copies and str
    // objects by the time it returns.
    std::vector<ReadData> records;
    if (!dataset_collect_reads(ds, selection, missing_ok, records)) return nullptr;
    return read_data_columns_dict(records);
  });
}
using DatasetExport = ExportMethods<dataset_columns>;

// CPython takes the text before the "--" line as the signature shown by help() and inspect, so the
// first line of each docstring must match the parameters its function parses.
PyMethodDef dataset_reader_methods[] = {
    {"to_dict", MF_VARARGS(DatasetExport::to_dict), METH_VARARGS | METH_KEYWORDS,
     "to_dict($self, selection=None, missing_ok=False)\n--\n\n"
     "Read metadata across the dataset as a column-oriented dict.\n\n"
     "Feeds `pd.DataFrame(...)` or `pl.DataFrame(...)`; signal is not included."},
    {"to_pandas", MF_VARARGS(DatasetExport::to_pandas), METH_VARARGS | METH_KEYWORDS,
     "to_pandas($self, selection=None, missing_ok=False)\n--\n\n"
     "Read metadata across the dataset as a `pandas.DataFrame`."},
    {"to_polars", MF_VARARGS(DatasetExport::to_polars), METH_VARARGS | METH_KEYWORDS,
     "to_polars($self, selection=None, missing_ok=False)\n--\n\n"
     "Read metadata across the dataset as a `polars.DataFrame`."},
    {"read_ids", MF_NOARGS(dataset_reader_read_ids), METH_NOARGS,
     "read_ids($self)\n--\n\nAll read IDs across the dataset as strings."},
    {"reads", MF_VARARGS(dataset_reader_reads), METH_VARARGS | METH_KEYWORDS,
     "reads($self, selection=None, missing_ok=False)\n--\n\n"
     "Reads across the dataset, optionally filtered by a selection of IDs.\n\n"
     "Parameters\n----------\n"
     "selection : list[str], optional\n"
     "    Read IDs to retrieve. If None, returns all reads in file order.\n"
     "missing_ok : bool, optional\n"
     "    If False (default), raise KeyError when any requested ID is not\n"
     "    present. If True, silently skip missing IDs.\n\n"
     "Returns\n-------\nlist[ReadData]"},
    {"get_signal", MF_VARARGS(dataset_reader_get_signal), METH_VARARGS | METH_KEYWORDS,
     "get_signal($self, read, max_samples=None)\n--\n\n"
     "Raw ADC signal for a read as a numpy int16 array.\n\n"
     "Routes to whichever file in the dataset owns the read. With\n"
     "`max_samples`, decodes at most that many leading samples, as on\n"
     "`Reader.get_signal`."},
    {"get_signal_pa", MF_VARARGS(dataset_reader_get_signal_pa), METH_VARARGS | METH_KEYWORDS,
     "get_signal_pa($self, read, max_samples=None)\n--\n\n"
     "Calibrated pA signal for a read as a numpy float32 array."},
    {"byte_count", MF_VARARGS(dataset_reader_byte_count), METH_VARARGS | METH_KEYWORDS,
     "byte_count($self, read)\n--\n\n"
     "Number of stored (VBZ-compressed) signal bytes for a read.\n\n"
     "Routes to whichever file in the dataset owns the read. Counts as `Reader.byte_count`\n"
     "does: a chunk stored uncompressed counts as the size it would have in VBZ form."},
    {"get_signals", MF_VARARGS(dataset_reader_get_signals), METH_VARARGS | METH_KEYWORDS,
     "get_signals($self, reads, max_samples=None)\n--\n\n"
     "Raw ADC signal for multiple reads, decoded per owning file in parallel.\n\n"
     "Returns a list of (read_id, signal) tuples in the input order.\n"
     "`max_samples` truncates each read as in `Reader.get_signal`."},
    {"get_signals_pa", MF_VARARGS(dataset_reader_get_signals_pa), METH_VARARGS | METH_KEYWORDS,
     "get_signals_pa($self, reads, max_samples=None)\n--\n\n"
     "Calibrated pA signal for multiple reads, decoded per owning file."},
    MF_CONTEXT_MANAGER_METHODS(DatasetReaderShell, dataset_reader_enter),
    {nullptr, nullptr, 0, nullptr},
};

const char dataset_reader_doc[] =
    "DatasetReader(path, recursive=True, pattern=\"*.pod5\")\n--\n\n"
    "Reader over a collection of POD5 files as one logical dataset.\n\n"
    "Accepts a single file, a directory (scanned for files matching `pattern`,\n"
    "into subdirectories when `recursive`), or a list mixing files and\n"
    "directories. Files are opened through a process-wide reader cache that\n"
    "never evicts, so readers accumulate there over the life of the process\n"
    "and are shared by every DatasetReader that names the same file.\n\n"
    "Can be used as a context manager:\n\n"
    "    with DatasetReader(\"runs/\") as dataset:\n"
    "        for read in dataset:\n"
    "            print(read.read_id)";

// Entries are matched by position, so their order matters. Kept at namespace scope because the
// spec below stores a pointer into this table, and defined first because initialization within a
// source file follows the order of definition.
auto dataset_reader_slots =
    ClassSlots{MF_SLOT_NEW(dataset_reader_new), reinterpret_cast<void*>(&DatasetReaderShell::dealloc),
               MF_SLOT_UNARY(dataset_reader_repr), MF_SLOT_LEN(dataset_reader_len),
               MF_SLOT_UNARY(dataset_reader_iter), dataset_reader_getset,
               dataset_reader_methods, dataset_reader_doc}
        .table();

PyType_Spec dataset_reader_spec =
    DatasetReaderShell::type_spec("marrowfin.DatasetReader", Py_TPFLAGS_DEFAULT, dataset_reader_slots.data());

}  // namespace

PyTypeObject* dataset_reader_type() { return DatasetReaderShell::type(dataset_reader_spec); }

}  // namespace marrowfin::py
