/*
 * Defines the Python Reader class: its constructor, properties, method table and type. reader_new
 * opens the file, along with its sidecar when one is bound, and stores it beside the path; the
 * other entry points reach that state through ReaderShell, mostly by with_reader, which holds
 * shared use of the object while the body runs. Small queries are answered here, while reads,
 * signals, sidecar contents, columns and iteration are handed to functions from the other reader
 * headers. Errors from the core library come back as values and are turned into Python exceptions
 * before control returns to the interpreter.
 */
#include "python/reader/reader.hpp"

#include <sys/mman.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "core/pod5/reader/read_index.hpp"
#include "core/pod5/reader/reads_batches.hpp"
#include "core/pod5/reader/signal_access.hpp"
#include "core/pod5/settings.hpp"
#include "core/pod5/sidecar/per_file_source.hpp"
#include "python/kit/convert.hpp"
#include "python/kit/entry.hpp"
#include "python/reader/args.hpp"
#include "python/reader/build_index.hpp"
#include "python/reader/columns.hpp"
#include "python/reader/iterator.hpp"
#include "python/reader/object.hpp"
#include "python/reader/reads.hpp"
#include "python/reader/sidecar.hpp"
#include "python/reader/signals.hpp"
#include "python/records/read_data.hpp"
#include "python/records/run_info.hpp"

namespace marrowfin::py {
namespace {

// The file is opened in the type's `new` step, before the object is made, so a failed open leaves
// no Reader behind and the methods can use `file` without checking for null.
PyObject* reader_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Params<1> params{"Reader()", {"path"}, 1};
  BoundArgs<1> a;
  if (!params.bind(args, kwargs, a)) return nullptr;
  std::string path;
  if (!convert("path", [&] { return to_path(a[0], path); })) return nullptr;
  auto opened = open_pod5_with_sidecar(path);  // its .p5s sidecar, when bound, serves index and hints
  if (!opened) return pod5_error_to_pyerr(opened.error());

  // The path is moved last, after the open has used it. It is kept beside the file because the
  // file's own absolute_path() may differ from what the caller passed.
  return ReaderShell::wrap(type, ReaderState{std::move(*opened), std::move(path)});
}

// The path is raw bytes and need not be valid UTF-8, so invalid parts are replaced before it goes
// into a str. The read count can fail, in which case repr() raises.
PyObject* reader_repr(PyObject* self) {
  return with_reader(self, [](ReaderState& r) -> PyObject* {
    auto count = read_count(*r.file);
    if (!count) return pod5_error_to_pyerr(count.error());
    return str_from(fmt::format("Reader('{}', reads={})", utf8::replace_invalid(r.path), *count));
  });
}

// A length slot returns a number and reports failure as -1 with an exception set, not as a null
// object, so this goes through ReaderShell::len and not with_reader.
Py_ssize_t reader_len(PyObject* self) {
  return ReaderShell::len(self, [](ReaderState& r) { return read_count(*r.file); });
}

// Gives the path kept by the constructor, not the absolute one from located(); for a Reader opened
// by a relative path the two differ.
PyObject* get_path(PyObject* self, void*) {
  return with_reader(self, [](ReaderState& r) { return path_text(r.path); });
}
// This getter and the next two copy text out of the footer that the open file holds, so there is
// no core error to convert.
PyObject* get_file_identifier(PyObject* self, void*) {
  return with_reader(self, [](ReaderState& r) { return str_from(r.file->footer().file_identifier); });
}
PyObject* get_software(PyObject* self, void*) {
  return with_reader(self, [](ReaderState& r) { return str_from(r.file->footer().software); });
}
PyObject* get_pod5_version(PyObject* self, void*) {
  return with_reader(self, [](ReaderState& r) { return str_from(r.file->footer().pod5_version); });
}
// The count is a result that may hold an error; it is passed whole to to_py, which deals with both
// cases. The next two getters work the same way.
PyObject* get_read_count(PyObject* self, void*) {
  return with_reader(self, [](ReaderState& r) { return to_py(read_count(*r.file)); });
}
PyObject* get_read_batch_count(PyObject* self, void*) {
  return with_reader(self, [](ReaderState& r) { return to_py(read_batch_count(*r.file)); });
}
PyObject* get_signal_row_count(PyObject* self, void*) {
  return with_reader(self, [](ReaderState& r) { return to_py(signal_row_count(*r.file)); });
}
PyObject* get_run_infos(PyObject* self, void*) {
  return with_reader(self, [](ReaderState& r) { return run_info_list_to_py(r.file->run_infos()); });
}
// Looks for the sidecar by appending to the whole file name: /data/a.pod5 gives /data/a.pod5.p5s.
// The absolute path is used so that a later change of working directory does not alter the answer.
// When stat fails, for a missing file or for lack of permission, the result is False and not an
// exception.
PyObject* get_has_index(PyObject* self, void*) {
  return with_reader(self, [](ReaderState& r) {
    struct stat st;
    std::string sidecar = r.located() + ".p5s";
    // A file, reached through symbolic links; not a directory or anything
    // else that happens to have the name.
    return PyBool_FromLong(::stat(sidecar.c_str(), &st) == 0 && S_ISREG(st.st_mode));
  });
}
// Tests the pointer for null and does nothing else with the index.
PyObject* get_index_resident(PyObject* self, void*) {
  return with_reader(self,
                     [](ReaderState& r) { return PyBool_FromLong(resident_read_index(*r.file) != nullptr); });
}

// Asks the kernel to read the signal table's part of the mapping ahead of use. It returns None
// whether or not the advice was given: a footer without a signal table, or an offset past the
// mapping, skips it silently.
PyObject* prefetch_signal(PyObject* self, PyObject*) {
  return with_reader(self, [](ReaderState& r) -> PyObject* {
    const FileReader& f = *r.file;
    const EmbeddedFile* entry = f.footer().find(ContentType::SignalTable);
    uint64_t map_len = f.map()->map_length();
    // This test also keeps `map_len - entry->offset` below from wrapping around, as both are
    // unsigned.
    if (entry && entry->offset <= map_len) {
      // Clamps the table to the mapping. Comparing the length with the space left avoids adding
      // offset and length, which could overflow. With a mapping of 10000 bytes, offset 9000 and
      // length 5000, the minimum is 1000, so end is 10000 and size is 1000.
      uint64_t end = entry->offset + std::min(entry->length, map_len - entry->offset);
      uint64_t size = end - entry->offset;
      auto addr = reinterpret_cast<uintptr_t>(f.data()) + entry->offset;
      // madvise requires a start address on a page boundary, so the start is moved down by `g` and
      // the length grown by the same amount, which keeps the end in place. With 4096-byte pages,
      // data at a page boundary and offset 9000, g is 9000 - 8192 = 808, and a size of 1000
      // becomes 1808.
      uint64_t g = addr % page_size();
      (void)::madvise(reinterpret_cast<void*>(addr - g), size + g, MADV_WILLNEED);  // advice only
    }
    Py_RETURN_NONE;
  });
}

// Entering a `with` block may build or load the read-id index ahead of the first lookup. The
// result of autoindex is not looked at, so a failure does not stop the block from being entered;
// `index_resident` tells whether an index is there.
PyObject* reader_enter(PyObject* self, PyObject*) {
  return ReaderShell::enter(self, [](ReaderState& r) {
    uint64_t limit = autoindex_limit();  // read on this thread
    // Other Python threads run while the index is prepared, so nothing after this line may touch a
    // Python object. The lock is taken again when `release` goes out of scope at the end of the
    // body.
    GilRelease release;
    autoindex(*r.file, limit);  // a failure leaves the index absent
  });
}

// Has the signature that ExportMethods expects of its template argument. Shared use ends when the
// dict is returned, so importing pandas or polars and building the frame happen with the Reader no
// longer in use.
PyObject* reader_columns(PyObject* self, const std::optional<std::vector<std::string>>& selection,
                         bool missing_ok) {
  return with_reader(self,
                     [&](ReaderState& r) { return reader_columns_dict(*r.file, selection, missing_ok); });
}
using ReaderExport = ExportMethods<reader_columns>;

// Each call makes a new iterator with its own position, so two loops over one Reader do not
// disturb each other. `self` is passed along because the iterator must hold the Reader itself, not
// just its file.
PyObject* reader_iter(PyObject* self) {
  return with_reader(self, [self](ReaderState& r) { return new_read_iterator(self, *r.file); });
}

// The setter slot is null throughout, so assigning to one of these attributes raises
// AttributeError. The entry of null pointers ends the table; CPython reads on until it meets it.
PyGetSetDef reader_getset[] = {
    {"path", MF_GETTER(get_path), nullptr, "File path this reader was opened from.", nullptr},
    {"file_identifier", MF_GETTER(get_file_identifier), nullptr,
     "File identifier string from the POD5 footer.", nullptr},
    {"software", MF_GETTER(get_software), nullptr,
     "Software that wrote this POD5 file (e.g. \"MinKNOW 5.x\").", nullptr},
    {"pod5_version", MF_GETTER(get_pod5_version), nullptr, "POD5 format version string.", nullptr},
    {"read_count", MF_GETTER(get_read_count), nullptr, "Number of reads in the file.", nullptr},
    {"read_batch_count", MF_GETTER(get_read_batch_count), nullptr, "Number of read batches in the file.",
     nullptr},
    {"signal_row_count", MF_GETTER(get_signal_row_count), nullptr,
     "Total number of signal rows across all batches.", nullptr},
    {"run_infos", MF_GETTER(get_run_infos), nullptr, "Get all run info records.", nullptr},
    {"has_index", MF_GETTER(get_has_index), nullptr,
     "Check if a .p5s sidecar file exists next to this POD5.\n\n"
     "Existence only \u2014 this does not open or validate the sidecar, so it\n"
     "reports True for one bound to a different POD5. Reading through it\n"
     "(``annotation``, ``score``, ``design``) is what raises in that case.",
     nullptr},
    {"index_resident", MF_GETTER(get_index_resident), nullptr,
     "Whether the read-id index is already resident in memory, without\n"
     "building one.\n\n"
     "True once the index has been built or loaded \u2014 by entering the reader\n"
     "as a context manager (unless the file is above\n"
     "``MARROWFIN_AUTOINDEX_MAX`` reads) or by the first\n"
     "``reads(selection=...)``, and False again once another sidecar lies at\n"
     "the sidecar path (rebuilt, replaced, removed or created), since the\n"
     "next lookup takes the index afresh. Unlike ``has_index`` this looks at\n"
     "memory, not the sidecar's content, and asking never builds one.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The first line of each doc string, up to the "--" line, is what CPython exposes as the method's
// signature, so it has to be kept in step with the parameters the function really parses. The
// flags must match the C function: METH_NOARGS ones are called with a null second argument, and
// those with METH_KEYWORDS take a third one for keywords. As above, a null entry ends the table.
PyMethodDef reader_methods[] = {
    {"read_ids", MF_NOARGS(reader_read_ids), METH_NOARGS,
     "read_ids($self)\n--\n\nGet all read IDs as strings (fast column-projected scan)."},
    {"reads", MF_VARARGS(reader_reads), METH_VARARGS | METH_KEYWORDS,
     "reads($self, selection=None, missing_ok=False)\n--\n\n"
     "Get reads from the file, optionally filtered by read IDs.\n\n"
     "Parameters\n----------\n"
     "selection : list[str], optional\n    Read IDs to retrieve. If None, returns all reads.\n"
     "missing_ok : bool, optional\n"
     "    If False (default), raise KeyError when any requested ID is absent.\n"
     "    If True, silently skip missing IDs. Ignored when selection is None.\n\n"
     "Returns\n-------\nlist[ReadData]"},
    {"to_dict", MF_VARARGS(ReaderExport::to_dict), METH_VARARGS | METH_KEYWORDS,
     "to_dict($self, selection=None, missing_ok=False)\n--\n\n"
     "Read metadata as a column-oriented dict (one list per field).\n\n"
     "Construct a DataFrame with `pd.DataFrame(reader.to_dict())` (pandas) or\n"
     "`pl.DataFrame(reader.to_dict())` (polars) without a hard dependency on\n"
     "either. Signal is not included; fetch it via `get_signal`."},
    {"to_pandas", MF_VARARGS(ReaderExport::to_pandas), METH_VARARGS | METH_KEYWORDS,
     "to_pandas($self, selection=None, missing_ok=False)\n--\n\n"
     "Read metadata as a `pandas.DataFrame` (pandas imported lazily)."},
    {"to_polars", MF_VARARGS(ReaderExport::to_polars), METH_VARARGS | METH_KEYWORDS,
     "to_polars($self, selection=None, missing_ok=False)\n--\n\n"
     "Read metadata as a `polars.DataFrame` (polars imported lazily)."},
    {"get_read", MF_VARARGS(reader_get_read), METH_VARARGS | METH_KEYWORDS,
     "get_read($self, read_id)\n--\n\nLook up a single read by UUID string.\n\n"
     "Uses the ReadIndex for O(log n) lookup when a .p5s sidecar exists."},
    {"get_reads", MF_VARARGS(reader_get_reads), METH_VARARGS | METH_KEYWORDS,
     "get_reads($self, read_ids, missing_ok=False)\n--\n\nLook up multiple reads by UUID strings.\n\n"
     "Uses indexed batch-skipping when a .p5s sidecar exists,\n"
     "otherwise falls back to a single-pass scan with early exit.\n\n"
     "If `missing_ok` is False (default), raises KeyError when any requested\n"
     "ID is absent; set it True to silently skip missing IDs."},
    {"get_signal", MF_VARARGS(reader_get_signal), METH_VARARGS | METH_KEYWORDS,
     "get_signal($self, read, max_samples=None)\n--\n\n"
     "Get raw ADC signal for a read as a numpy int16 array.\n\n"
     "With `max_samples`, decodes at most that many leading samples \u2014 the\n"
     "same array `get_signal(read)[:max_samples]` would give, without paying\n"
     "to decode the tail. A read shorter than `max_samples` comes back whole.\n\n"
     "Releases the GIL during VBZ decompression."},
    {"get_signal_pa", MF_VARARGS(reader_get_signal_pa), METH_VARARGS | METH_KEYWORDS,
     "get_signal_pa($self, read, max_samples=None)\n--\n\n"
     "Get calibrated signal in picoamperes as a numpy float32 array.\n\n"
     "Applies: pA = (ADC + calibration_offset) * calibration_scale\n\n"
     "`max_samples` truncates as in `get_signal`; calibration is applied to\n"
     "the returned prefix."},
    {"get_signals", MF_VARARGS(reader_get_signals), METH_VARARGS | METH_KEYWORDS,
     "get_signals($self, reads, max_samples=None)\n--\n\n"
     "Get raw ADC signal for multiple reads in parallel.\n\n"
     "Returns a list of (read_id, signal) tuples.\n"
     "VBZ decompression runs in parallel on the worker pool. Releases the GIL during decompression.\n"
     "`max_samples` truncates each read as in `get_signal`."},
    {"get_signals_pa", MF_VARARGS(reader_get_signals_pa), METH_VARARGS | METH_KEYWORDS,
     "get_signals_pa($self, reads, max_samples=None)\n--\n\n"
     "Get calibrated pA signal for multiple reads in parallel.\n\n"
     "Returns a list of (read_id, signal_pa) tuples.\n"
     "VBZ decompression runs in parallel on the worker pool, followed by the per-read calibration.\n"
     "`max_samples` truncates each read as in `get_signal`."},
    {"byte_count", MF_VARARGS(reader_byte_count), METH_VARARGS | METH_KEYWORDS,
     "byte_count($self, read)\n--\n\nNumber of stored (VBZ-compressed) signal bytes for a read.\n\n"
     "Sums the compressed chunk sizes without decompressing; a chunk stored uncompressed\n"
     "counts as the size it would have in VBZ form."},
    {"build_index", MF_NOARGS(reader_build_index), METH_NOARGS,
     "build_index($self)\n--\n\nBuild and write the .p5s sidecar read index for fast UUID lookups.\n\n"
     "Annotations already in the sidecar are preserved.\nReturns the number of reads indexed."},
    {"annotation_names", MF_NOARGS(reader_annotation_names), METH_NOARGS,
     "annotation_names($self)\n--\n\nThe annotation names available in the .p5s sidecar, in name order.\n\n"
     "Empty when no sidecar exists. A sidecar that does not match this\n"
     "POD5 (stale or copied from another file) raises instead."},
    {"score_names", MF_NOARGS(reader_score_names), METH_NOARGS,
     "score_names($self)\n--\n\nThe score (numeric) column names in the .p5s sidecar, in name order.\n\n"
     "Separate from ``annotation_names`` because the two are different Arrow\n"
     "types and read back as different Python types \u2014 one dict of strings, one\n"
     "of floats."},
    {"score", MF_VARARGS(reader_score), METH_VARARGS | METH_KEYWORDS,
     "score($self, name)\n--\n\nRead a score column from the .p5s sidecar as a dict of\n"
     "``read_id -> float`` (read IDs as standard UUID strings).\n\n"
     "Always by name, unlike ``annotation``: a scored demux writes three of\n"
     "them at once, so \"the only one\" is not a useful default. Unscored reads\n"
     "are absent from the dict rather than present as NaN."},
    {"design", MF_NOARGS(reader_design), METH_NOARGS,
     "design($self)\n--\n\nThe experimental design recorded in the .p5s sidecar, or None.\n\n"
     "Returns a dict with ``key_columns`` (annotation names forming the lookup\n"
     "key), ``value_columns`` (experimental variables) and ``rows`` (list of\n"
     "dicts, one per design row)."},
    {"annotation", MF_VARARGS(reader_annotation), METH_VARARGS | METH_KEYWORDS,
     "annotation($self, name=None)\n--\n\nRead an annotation from the .p5s sidecar as a dict of\n"
     "``read_id -> label`` (read IDs as standard UUID strings).\n\n"
     "With ``name=None`` the sidecar must contain exactly one annotation.\n"
     "Unassigned reads are absent from the dict. Raises if no sidecar\n"
     "exists, if it does not match this POD5, or if the annotation is\n"
     "missing."},
    {"prefetch_signal", MF_NOARGS(prefetch_signal), METH_NOARGS,
     "prefetch_signal($self)\n--\n\nAdvise the OS to prefetch signal data into memory."},
    MF_CONTEXT_MANAGER_METHODS(ReaderShell, reader_enter),
    {nullptr, nullptr, 0, nullptr},
};

// CPython takes the signature from the first line here too, provided the name in it equals the
// part of the type's name after the last dot, "Reader". Renaming the class in reader_spec without
// changing this text would lose the signature.
const char reader_doc[] =
    "Reader(path)\n--\n\n"
    "Reader for POD5 files.\n\n"
    "Provides access to read metadata and signal data with optimized\n"
    "lookup paths for single and batch read retrieval.\n\n"
    "Can be used as a context manager:\n\n"
    "    with Reader(\"reads.pod5\") as reader:\n"
    "        reads = reader.get_reads(ids)";

// A variable of static lifetime, not a temporary, because reader_spec below keeps a pointer into
// it. It has to stay defined before reader_spec: within one source file such variables are
// initialized in order of definition.
auto reader_slots = ClassSlots{MF_SLOT_NEW(reader_new),     reinterpret_cast<void*>(&ReaderShell::dealloc),
                               MF_SLOT_UNARY(reader_repr), MF_SLOT_LEN(reader_len),
                               MF_SLOT_UNARY(reader_iter), reader_getset,
                               reader_methods,             reader_doc}
                        .table();

// Unlike the iterator's type, this one can be called from Python, which leads to reader_new.
PyType_Spec reader_spec = ReaderShell::type_spec("marrowfin.Reader", Py_TPFLAGS_DEFAULT, reader_slots.data());

}  // namespace

// The way in for code outside this file, as the spec and the tables have internal linkage.
PyTypeObject* reader_type() { return ReaderShell::type(reader_spec); }

}  // namespace marrowfin::py
