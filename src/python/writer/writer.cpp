#include "python/writer/writer.hpp"

#include <unistd.h>

#include <array>
#include <memory>
#include <string>

#include "core/pod5/writer/file_writer.hpp"
#include "core/util/forked.hpp"
#include "python/kit/args.hpp"
#include "python/kit/array_arg.hpp"
#include "python/kit/convert.hpp"
#include "python/kit/entry.hpp"
#include "python/kit/errors.hpp"
#include "python/kit/lock_lost.hpp"
#include "python/kit/ref.hpp"
#include "python/kit/shell.hpp"
#include "python/records/read_data.hpp"
#include "python/records/run_info.hpp"

namespace marrowfin::py {
namespace {

struct WriterState {
  std::unique_ptr<FileWriter> file;  // absent once closed or aborted
  pid_t owner;                       // the process that created it
  uint64_t owner_forks;              // its fork_generation(), told apart without a system call
  // Set by a `with` block left by an exception while another call held the
  // writer: the writer is aborted when that call ends (or by the finaliser).
  bool abort_pending = false;
};

using WriterShell = Shell<WriterState>;

// A forked child holds a copy of its parent's writer: the same temporary file
// and an output thread that exists only in the parent. Finishing, abandoning
// or adding to the file is the parent's business, so the copy refuses every
// method. Every process forked from the owner counts more forks than it.
bool owned_here(const WriterState& w) { return fork_generation() == w.owner_forks; }

// True with the exception set when `w` belongs to another process.
bool refused_here(const WriterState& w) {
  if (owned_here(w)) return false;
  raise(pod5_error_type(),
        "this Writer belongs to process " + std::to_string(w.owner) + "; a forked child cannot use it");
  return true;
}

// The writer's FileWriter when this process may use it, else nullptr with
// the exception set. Checked after the arguments are converted, before
// anything reaches the file: a conversion runs Python code, which may fork.
FileWriter* file_here(WriterState& w) {
  if (refused_here(w)) return nullptr;
  if (!w.file) pod5_error_to_pyerr(err::WriterFinalized{});
  return w.file.get();
}

constexpr char kUnclosedWarning[] =
    "marrowfin.Writer was not explicitly closed; its unfinished write was discarded. Use a `with` block or call "
    ".close().";
constexpr char kUnclosedEmptyWarning[] =
    "marrowfin.Writer was not explicitly closed and nothing was added to it; no output file was written.";

// An omitted argument or None: the default applies.
PyObject* given_or_null(PyObject* o) { return o == Py_None ? nullptr : o; }

PyObject* writer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Params<6> params{"Writer()",
                                {"path", "max_signal_chunk_size", "signal_batch_size", "read_batch_size",
                                 "compress_signal", "software"},
                                1};
  BoundArgs<6> a;
  if (!params.bind(args, kwargs, a)) return nullptr;
  std::string path;
  WriterOptions options;
  auto size = [&](size_t i, uint32_t& out) {
    PyObject* o = given_or_null(a[i]);
    return !o || convert(params.names[i], [&] { return to_uint<uint32_t>(o, out); });
  };
  if (!convert("path", [&] { return to_path(a[0], path); }) || !size(1, options.max_signal_chunk_size) ||
      !size(2, options.signal_batch_size) || !size(3, options.read_batch_size) ||
      !convert_given("compress_signal", given_or_null(a[4]), options.compress_signal) ||
      !convert_given("software", given_or_null(a[5]), options.software))
    return nullptr;
  auto opened = FileWriter::open(path, std::move(options));
  if (!opened) return pod5_error_to_pyerr(opened.error());

  // When no instance can hold it, the FileWriter removes its temporary file.
  return WriterShell::wrap(type, WriterState{std::move(*opened), ::getpid(), fork_generation()});
}

// Aborts `file`: its temporary file is removed and nothing is committed.
Status discard(std::unique_ptr<FileWriter> file) { return file->abort(); }

// Discards a writer collected unclosed, whenever that happens: nothing here
// can tell a complete write from one that an exception, a Ctrl-C or a
// framework's own exit cut short, so only close() and a `with` block commit.
// One that was given something is named on standard error; while the
// interpreter runs, each is told of with a ResourceWarning (reported as
// unraisable when warnings are errors). The abort's own error is not
// reported.
void finalize_on_drop(std::unique_ptr<FileWriter> file) {
  // The interpreter stops counting itself initialised once its atexit
  // callbacks have run, as it begins to clear the modules.
  const bool running = Py_IsInitialized();
  const char* said = file->nothing_added() ? kUnclosedEmptyWarning : kUnclosedWarning;
  (void)file->discard_unfinished(running ? DiscardedWhen::WhenCollected : DiscardedWhen::AtExit);
  file.reset();
  if (!running) return;
  PyGILState_STATE gil = PyGILState_Ensure();
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (PyErr_WarnEx(PyExc_ResourceWarning, said, 1) < 0)
    PyErr_WriteUnraisable(nullptr);
  PyErr_Restore(type, value, tb);
  PyGILState_Release(gil);
}

void writer_dealloc(PyObject* self) {
  WriterState& w = WriterShell::value(self);
  // Collected in a forked child: the file is the parent's. Nothing is
  // waited for, written, committed or removed, and nothing is said; the
  // copied FileWriter is left as it is (its thread and buffers are the
  // parent's).
  if (w.file && !owned_here(w)) (void)w.file.release();
  if (w.file) {
    try {
      if (w.abort_pending)
        discard(std::move(w.file));  // a failed `with` block's writer is never committed
      else
        finalize_on_drop(std::move(w.file));
    } catch (...) {
      rethrow_if_forced_unwind();
      // Nothing else may escape a deallocator; the file is discarded with it.
    }
  }
  WriterShell::dealloc(self);
}

// Runs `body(writer)` with exclusive use of the Writer. When a `with` block
// was left by an exception meanwhile (abort_pending), the writer is aborted
// as the call ends; an error of that abort is reported as unraisable, and the
// call's own result stands.
template <class F>
PyObject* with_writer(PyObject* self, F&& body) {
  return WriterShell::with_exclusive(self, [&](WriterState& w) -> PyObject* {
    PyObject* result = body(w);
    // A call that forked goes on in the child too: the file is the parent's.
    if (w.abort_pending && w.file && owned_here(w)) {
      Status aborted = discard(std::move(w.file));
      if (!aborted) {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        pod5_error_to_pyerr(aborted.error());
        PyErr_WriteUnraisable(self);
        PyErr_Restore(type, value, tb);
      }
    }
    return result;
  });
}

// Adds `reads` with the lock released. A read whose run_info_index names no
// run info added so far is refused before anything is written: the file
// would hold an empty run_info entry that other readers cannot resolve.
PyObject* add_released(WriterState& w, std::span<const ReadToAdd> reads) {
  FileWriter* here = file_here(w);
  if (!here) return nullptr;
  FileWriter& file = *here;
  Status s = without_gil([&]() -> Status {
    MF_TRY(file.require_known_run_infos(reads));
    return file.add_reads(reads);
  });
  return to_py(s);
}

PyObject* add_run_info(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Params<1> params{"add_run_info()", {"run_info"}, 1};
  BoundArgs<1> a;
  if (!params.bind(args, kwargs, a)) return nullptr;
  return with_writer(self, [&](WriterState& w) -> PyObject* {
    const RunInfo* given = nullptr;
    if (!convert("run_info", [&] {
          given = run_info_of(a[0]);
          if (!given) PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of 'RunInfo'", type_name(a[0]).c_str());
          return given != nullptr;
        }))
      return nullptr;
    FileWriter* file = file_here(w);
    if (!file) return nullptr;
    return to_py(file->add_run_info(given->clone()));
  });
}

constexpr std::array<const char*, 24> kAddReadNames = {
    "read_id",
    "read_number",
    "start_sample",
    "channel",
    "well",
    "pore_type",
    "calibration_offset",
    "calibration_scale",
    "median_before",
    "end_reason",
    "end_reason_forced",
    "run_info_index",
    "num_minknow_events",
    "signal",
    "num_samples",
    "tracked_scaling_scale",
    "tracked_scaling_shift",
    "predicted_scaling_scale",
    "predicted_scaling_shift",
    "num_reads_since_mux_change",
    "time_since_mux_change",
    "open_pore_level",
    "expected_open_pore_level",
    "selected_read_level",
};

PyObject* add_read(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Params<24> params{"add_read()", kAddReadNames, 14};
  BoundArgs<24> a;
  if (!params.bind(args, kwargs, a)) return nullptr;
  return with_writer(self, [&](WriterState& w) -> PyObject* {
    ReadData r;
    std::string read_id, pore_type, end_reason;
    ArrayArg signal;
    std::optional<uint64_t> num_samples;
    auto given = [&](size_t i, auto& field) { return convert_given(kAddReadNames[i], a[i], field); };
    bool converted =
        given(0, read_id) && given(1, r.read_number) && given(2, r.start_sample) && given(3, r.channel) &&
        given(4, r.well) && given(5, pore_type) && given(6, r.calibration_offset) &&
        given(7, r.calibration_scale) && given(8, r.median_before) && given(9, end_reason) &&
        given(10, r.end_reason_forced) && given(11, r.run_info_index) && given(12, r.num_minknow_events) &&
        convert("signal", [&] { return to_array<int16_t>(a[13], 1, signal); }) &&
        (!a[14] || a[14] == Py_None ||
         convert("num_samples", [&] { return to_u64(a[14], num_samples.emplace()); })) &&
        given(15, r.tracked_scaling_scale) && given(16, r.tracked_scaling_shift) &&
        given(17, r.predicted_scaling_scale) && given(18, r.predicted_scaling_shift) &&
        given(19, r.num_reads_since_mux_change) && given(20, r.time_since_mux_change) &&
        given(21, r.open_pore_level) && given(22, r.expected_open_pore_level) && given(23, r.selected_read_level);
    if (!converted) return nullptr;
    auto id = parse_read_id(read_id);
    if (!id) return pod5_error_to_pyerr(id.error());
    r.read_id = *id;
    auto code = parse_end_reason(end_reason);
    if (!code) return nullptr;
    r.end_reason = *code;
    r.pore_type = std::make_shared<const std::string>(std::move(pore_type));
    if (!check_before_use("signal", signal)) return nullptr;
    std::vector<int16_t> samples = signal.copy<int16_t>();
    // A count that contradicts the samples would mislead every reader of
    // the file, so only the signal's own length is accepted.
    if (num_samples && *num_samples != samples.size()) {
      PyErr_Format(PyExc_ValueError, "num_samples must equal the signal's length (%llu != %zu)",
                   static_cast<unsigned long long>(*num_samples), samples.size());
      return nullptr;
    }
    r.num_samples = samples.size();
    const ReadToAdd read{&r, samples};
    return add_released(w, {&read, 1});
  });
}

PyObject* add_read_data(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Params<2> params{"add_read_data()", {"read", "signal"}, 2};
  BoundArgs<2> a;
  if (!params.bind(args, kwargs, a)) return nullptr;
  return with_writer(self, [&](WriterState& w) -> PyObject* {
    const ReadData* given = nullptr;
    ArrayArg signal;
    if (!convert("read", [&] { return to_read_data(a[0], given); }) ||
        !convert("signal", [&] { return to_array<int16_t>(a[1], 1, signal); }) || !check_before_use("signal", signal))
      return nullptr;
    std::vector<int16_t> samples = signal.copy<int16_t>();
    ReadData r = *given;
    r.num_samples = samples.size();  // the record's own count describes the read it came from
    const ReadToAdd read{&r, samples};
    return add_released(w, {&read, 1});
  });
}

PyObject* add_reads(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Params<2> params{"add_reads()", {"reads", "signals"}, 2};
  BoundArgs<2> a;
  if (!params.bind(args, kwargs, a)) return nullptr;
  return with_writer(self, [&](WriterState& w) -> PyObject* {
    std::vector<ReadData> reads;
    std::vector<ArrayArg> arrays;
    bool converted = convert("reads", [&] {
      return to_read_data_list(a[0], [&](const std::vector<const ReadData*>& records) {
        reads.reserve(records.size());
        for (const ReadData* r : records) reads.push_back(*r);
      });
    });
    converted = converted && convert("signals", [&] {
                  return reserve_for_sequence(arrays, a[1]) && for_each_in_sequence(
                      a[1], [&](PyObject* item) { return to_array<int16_t>(item, 1, arrays.emplace_back()); });
                });
    if (!converted) return nullptr;
    if (reads.size() != arrays.size()) {
      PyErr_Format(PyExc_ValueError, "reads and signals must be the same length (%zu != %zu)", reads.size(),
                   arrays.size());
      return nullptr;
    }
    std::vector<std::vector<int16_t>> samples(arrays.size());
    for (size_t i = 0; i < arrays.size(); ++i) {
      if (!check_before_use("signals", arrays[i])) return nullptr;
      samples[i] = arrays[i].copy<int16_t>();
    }
    std::vector<ReadToAdd> pairs(reads.size());
    for (size_t i = 0; i < reads.size(); ++i) {
      reads[i].num_samples = samples[i].size();  // as add_read_data counts it
      pairs[i] = {&reads[i], samples[i]};
    }
    return add_released(w, pairs);
  });
}

// Takes the FileWriter out and ends it with `end`; None when there is none.
template <class End>
PyObject* end_writer(WriterState& w, End&& end) {
  if (refused_here(w)) return nullptr;
  if (!w.file) Py_RETURN_NONE;
  std::unique_ptr<FileWriter> file = std::move(w.file);
  Status s = end(*file);
  file.reset();
  return to_py(s);
}

PyObject* close(PyObject* self, PyObject*) {
  return with_writer(self, [](WriterState& w) { return end_writer(w, [](FileWriter& f) { return f.close(); }); });
}

PyObject* abort_writer(PyObject* self, PyObject*) {
  return with_writer(self, [](WriterState& w) { return end_writer(w, [](FileWriter& f) { return f.abort(); }); });
}

PyObject* enter(PyObject* self, PyObject*) { return WriterShell::enter(self, [](WriterState&) {}); }

PyObject* exit_writer(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Params<3> params{"__exit__()", {"exc_type", "exc_val", "exc_tb"}, 3};
  BoundArgs<3> a;
  if (!params.bind(args, kwargs, a)) return nullptr;
  const bool failed = a[0] != Py_None;
  // A block left by an exception never commits, and its exception is the
  // one its caller sees: while another thread's call holds the writer, the
  // abort waits for that call to end.
  if (failed && WriterShell::in_use(self)) {
    WriterShell::value(self).abort_pending = true;
    Py_RETURN_FALSE;
  }
  return with_writer(self, [&](WriterState& w) -> PyObject* {
    Ref done = Ref::steal(end_writer(w, [&](FileWriter& f) { return failed ? f.abort() : f.close(); }));
    if (!done) return nullptr;
    Py_RETURN_FALSE;
  });
}

// Every method checks the writer's process first, before its arguments, and
// again once they are converted (file_here, end_writer).
template <PyObject* (*Method)(PyObject*, PyObject*, PyObject*)>
PyObject* owned(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (refused_here(WriterShell::value(self))) return nullptr;
  return Method(self, args, kwargs);
}
template <PyObject* (*Method)(PyObject*, PyObject*)>
PyObject* owned_noargs(PyObject* self, PyObject* unused) {
  if (refused_here(WriterShell::value(self))) return nullptr;
  return Method(self, unused);
}

constexpr char kClassDoc[] =
    "Writer(path, max_signal_chunk_size=None, signal_batch_size=None, read_batch_size=None, "
    "compress_signal=None, software=None)\n--\n\n"
    "Writer for POD5 files.\n"
    "\n"
    "Use it as a context manager: the file is committed when the block ends\n"
    "normally and discarded when an exception leaves it.\n"
    "\n"
    "    with marrowfin.Writer(\"out.pod5\") as writer:\n"
    "        index = writer.add_run_info(run_info)\n"
    "        writer.add_read_data(read, signal)";

PyMethodDef kMethods[] = {
    {"add_run_info", MF_VARARGS(owned<add_run_info>), METH_VARARGS | METH_KEYWORDS,
     "add_run_info($self, run_info)\n--\n\nAdd run information. Returns the run info index."},
    {"add_read", MF_VARARGS(owned<add_read>), METH_VARARGS | METH_KEYWORDS,
     "add_read($self, read_id, read_number, start_sample, channel, well, pore_type, calibration_offset, "
     "calibration_scale, median_before, end_reason, end_reason_forced, run_info_index, num_minknow_events, "
     "signal, num_samples=None, tracked_scaling_scale=math.nan, tracked_scaling_shift=math.nan, "
     "predicted_scaling_scale=math.nan, predicted_scaling_shift=math.nan, num_reads_since_mux_change=0, "
     "time_since_mux_change=0.0, open_pore_level=math.nan, expected_open_pore_level=math.nan, "
     "selected_read_level=math.nan)\n--\n\n"
     "Add a read with its raw ADC signal (int16 numpy array).\n"
     "\n"
     "read_id: the read's UUID as text.\n"
     "read_number: the read's number on its channel (unsigned 32-bit).\n"
     "start_sample: the sample at which the read starts (unsigned 64-bit).\n"
     "channel: the channel (at most 65535).\n"
     "well: the well (0 to 255).\n"
     "pore_type: the pore type text.\n"
     "calibration_offset, calibration_scale: ADC to picoampere calibration.\n"
     "median_before: the median current before the read.\n"
     "end_reason: why the read ended, one of the end-reason names.\n"
     "end_reason_forced: whether the end was forced.\n"
     "run_info_index: the index returned by add_run_info.\n"
     "num_minknow_events: the number of events MinKNOW counted.\n"
     "signal: the raw samples, a one-dimensional int16 numpy array.\n"
     "num_samples: the signal's length, which is what is stored; any other count is\n"
     "refused with ValueError. None (the default) takes the signal's length.\n"
     "tracked_scaling_scale, tracked_scaling_shift, predicted_scaling_scale,\n"
     "predicted_scaling_shift: scaling estimates.\n"
     "num_reads_since_mux_change, time_since_mux_change: counters since the last mux change.\n"
     "open_pore_level, expected_open_pore_level, selected_read_level: levels.\n"
     "\n"
     "The scaling estimates and levels left out are written as NaN, which readers\n"
     "take as not measured; values given are written as they are."},
    {"add_read_data", MF_VARARGS(owned<add_read_data>), METH_VARARGS | METH_KEYWORDS,
     "add_read_data($self, read, signal)\n--\n\nAdd a read from an existing ReadData object and signal array."},
    {"add_reads", MF_VARARGS(owned<add_reads>), METH_VARARGS | METH_KEYWORDS,
     "add_reads($self, reads, signals)\n--\n\n"
     "Add many reads at once from parallel lists of ReadData objects and signal arrays.\n"
     "\n"
     "Equivalent to calling add_read_data for each (read, signal) pair; the two\n"
     "lists must have the same length."},
    {"close", MF_NOARGS(owned_noargs<close>), METH_NOARGS,
     "close($self)\n--\n\nFinalize and close the POD5 file.\n\n"
     "The output appears at its destination only once this succeeds."},
    {"abort", MF_NOARGS(owned_noargs<abort_writer>), METH_NOARGS,
     "abort($self)\n--\n\nDiscard the file being written without finalizing it.\n\n"
     "Nothing is left at the destination: the temporary file is removed, and a\n"
     "file that was already there is left untouched."},
    {"__enter__", MF_NOARGS(owned_noargs<enter>), METH_NOARGS, nullptr},
    {"__exit__", MF_VARARGS(owned<exit_writer>), METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {Py_tp_new, MF_SLOT_NEW(writer_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&writer_dealloc)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

PyType_Spec kSpec = WriterShell::type_spec("marrowfin.Writer", Py_TPFLAGS_DEFAULT, kSlots);

}  // namespace

PyTypeObject* writer_type() { return WriterShell::type(kSpec); }

}  // namespace marrowfin::py
