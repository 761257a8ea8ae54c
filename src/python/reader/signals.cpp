/*
 * Implements the reader's Python signal methods: one read's samples, many reads' samples, each raw
 * or calibrated, and the stored byte count. Each call first parses its arguments into C++ copies
 * while the interpreter lock is held, then enters with_reader and releases the lock for the file
 * work. The lock is held again before a result or an error becomes a Python object.
 */
#include "python/reader/signals.hpp"

#include "python/kit/convert.hpp"
#include "python/reader/args.hpp"
#include "python/reader/object.hpp"
#include "python/reader/signal_arrays.hpp"

namespace marrowfin::py {
namespace {

bool parse_one(PyObject* args, PyObject* kwargs, const char* fname, bool with_limit, BoundArgs<2>& a,
               CopiedRead& req, uint64_t& max_samples) {
  const ReadData* read;
  if (!parse_read_args(args, kwargs, fname, with_limit, a, read, max_samples)) return false;
  // The pointer from parsing leads into a Python object, so what decoding needs is copied before
  // the lock can be released.
  req = CopiedRead::of(*read);
  return true;
}

PyObject* get_signal_impl(PyObject* self, PyObject* args, PyObject* kwargs, bool calibrated) {
  BoundArgs<2> a;
  CopiedRead req;
  uint64_t max_samples;
  if (!parse_one(args, kwargs, calibrated ? "get_signal_pa()" : "get_signal()", true, a, req, max_samples))
    return nullptr;
  return with_reader(self, [&](ReaderState& r) -> PyObject* {
    // The lambda run without the lock touches no Python object; the error conversion and array
    // building stay outside it.
    Result<std::vector<int16_t>> samples =
        without_gil([&] { return get_signal(*r.file, req.request(), max_samples); });
    if (!samples) return pod5_error_to_pyerr(samples.error());
    if (calibrated) return calibrated_signal_array(*samples, req.calibration);
    return raw_signal_array(std::move(*samples));
  });
}

PyObject* get_signals_impl(PyObject* self, PyObject* args, PyObject* kwargs, bool calibrated) {
  BoundArgs<2> a;
  SignalRequests reqs;
  std::vector<Calibration> calibrations;
  uint64_t max_samples;
  // A null calibration pointer leaves the vector empty for a raw call; a calibrated call has it
  // filled during the same parse.
  if (!parse_signal_list_args(args, kwargs, calibrated ? "get_signals_pa()" : "get_signals()", a, reqs,
                              calibrated ? &calibrations : nullptr, max_samples)) {
    return nullptr;
  }
  return with_reader(self, [&](ReaderState& r) -> PyObject* {
    auto plan = without_gil([&] { return plan_signals(*r.file, reqs.requests, max_samples); });
    if (!plan) return pod5_error_to_pyerr(plan.error());
    return planned_signal_list(one_file(*r.file, std::move(*plan)), reqs.requests, calibrations);
  });
}

}  // namespace

PyObject* reader_get_signal(PyObject* self, PyObject* args, PyObject* kwargs) {
  return get_signal_impl(self, args, kwargs, false);
}
PyObject* reader_get_signal_pa(PyObject* self, PyObject* args, PyObject* kwargs) {
  return get_signal_impl(self, args, kwargs, true);
}
PyObject* reader_get_signals(PyObject* self, PyObject* args, PyObject* kwargs) {
  return get_signals_impl(self, args, kwargs, false);
}
PyObject* reader_get_signals_pa(PyObject* self, PyObject* args, PyObject* kwargs) {
  return get_signals_impl(self, args, kwargs, true);
}

PyObject* reader_byte_count(PyObject* self, PyObject* args, PyObject* kwargs) {
  BoundArgs<2> a;
  CopiedRead req;
  uint64_t unused;
  // Parsed without a sample limit, so the last output is just a placeholder and goes unread.
  if (!parse_one(args, kwargs, "byte_count()", false, a, req, unused)) return nullptr;
  return with_reader(self, [&](ReaderState& r) {
    return to_py(without_gil([&] { return byte_count(*r.file, req.request()); }));
  });
}

}  // namespace marrowfin::py
