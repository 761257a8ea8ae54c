#include "python/dataset/signals.hpp"

#include <fmt/format.h>

#include "python/dataset/object.hpp"
#include "python/kit/convert.hpp"
#include "python/kit/errors.hpp"
#include "python/reader/args.hpp"
#include "python/reader/signal_arrays.hpp"

namespace marrowfin::py {
namespace {

PyObject* raise_not_in_dataset(const ReadId& id) {
  return raise(PyExc_KeyError, fmt::format("read {} is not part of this dataset", id.to_string()));
}

// A Python exception for a read that no file of the dataset serves.
PyObject* raise_unserved(const Pod5Error& e) {
  if (auto* missing = e.as<err::ReadNotFound>()) return raise_not_in_dataset(missing->id);
  return pod5_error_to_pyerr(e);
}

// The file that serves `read`, or nullptr with the Python error set. Builds
// the routing map on first need (with the interpreter lock held).
const DatasetFile* route_read_to_file(const Dataset& dataset, const ReadData& read) {
  auto file = dataset.file_of({read.read_id, read.signal_rows, read.origin.get()});
  if (!file) {
    raise_unserved(file.error());
    return nullptr;
  }
  return &dataset.files()[*file];
}

// One read, copied out of its ReadData while the lock is held, with the
// file that serves it.
struct RoutedRead {
  const DatasetFile* file = nullptr;
  CopiedRead copy;
};

// A Python exception for a failure of the file that serves a read, naming
// that file among the dataset's.
PyObject* raise_in_file(const Pod5Error& e, const DatasetFile& file) {
  return pod5_error_to_pyerr(in_dataset_file(e, file.path));
}

// Converts `read` (and `max_samples` when `with_limit`), bound into `a`, and
// routes it.
bool route_one(const Dataset& dataset, PyObject* args, PyObject* kwargs, const char* fname, bool with_limit,
               BoundArgs<2>& a, RoutedRead& out, uint64_t& max_samples) {
  const ReadData* read;
  if (!parse_read_args(args, kwargs, fname, with_limit, a, read, max_samples)) return false;
  out.file = route_read_to_file(dataset, *read);
  if (!out.file) return false;
  out.copy = CopiedRead::of(*read);
  return true;
}

PyObject* get_signal_impl(PyObject* self, PyObject* args, PyObject* kwargs, bool calibrated) {
  return with_dataset(self, [&](const Dataset& dataset) -> PyObject* {
    BoundArgs<2> a;
    RoutedRead read;
    uint64_t max_samples = UINT64_MAX;
    if (!route_one(dataset, args, kwargs, calibrated ? "get_signal_pa()" : "get_signal()", true, a, read,
                   max_samples)) {
      return nullptr;
    }
    auto samples =
        without_gil([&] { return get_signal(*read.file->reader, read.copy.request(), max_samples); });
    if (!samples) return raise_in_file(samples.error(), *read.file);
    if (calibrated) return calibrated_signal_array(*samples, read.copy.calibration);
    return raw_signal_array(std::move(*samples));
  });
}

// Converts the arguments, routes and decodes every read without the lock,
// and returns the (read id, array) tuples in input order. Each result is
// calibrated with the calibration of its own input position.
PyObject* get_signals_impl(PyObject* self, PyObject* args, PyObject* kwargs, bool calibrated) {
  return with_dataset(self, [&](const Dataset& dataset) -> PyObject* {
    BoundArgs<2> a;
    SignalRequests requests;
    std::vector<Calibration> calibrations;
    uint64_t max_samples = UINT64_MAX;
    if (!parse_signal_list_args(args, kwargs, calibrated ? "get_signals_pa()" : "get_signals()", a, requests,
                                calibrated ? &calibrations : nullptr, max_samples)) {
      return nullptr;
    }
    auto parts = without_gil([&] { return dataset.plan_signals(requests.requests, max_samples); });
    if (!parts) return raise_unserved(parts.error());
    return planned_signal_list(*parts, requests.requests, calibrations);
  });
}

}  // namespace

PyObject* dataset_reader_get_signal(PyObject* self, PyObject* args, PyObject* kwargs) {
  return get_signal_impl(self, args, kwargs, false);
}

PyObject* dataset_reader_get_signal_pa(PyObject* self, PyObject* args, PyObject* kwargs) {
  return get_signal_impl(self, args, kwargs, true);
}

PyObject* dataset_reader_byte_count(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_dataset(self, [&](const Dataset& dataset) -> PyObject* {
    BoundArgs<2> a;
    RoutedRead read;
    uint64_t unused = 0;
    if (!route_one(dataset, args, kwargs, "byte_count()", false, a, read, unused)) return nullptr;
    auto bytes = without_gil([&] { return byte_count(*read.file->reader, read.copy.request()); });
    if (!bytes) return raise_in_file(bytes.error(), *read.file);
    return to_py(*bytes);
  });
}

PyObject* dataset_reader_get_signals(PyObject* self, PyObject* args, PyObject* kwargs) {
  return get_signals_impl(self, args, kwargs, false);
}

PyObject* dataset_reader_get_signals_pa(PyObject* self, PyObject* args, PyObject* kwargs) {
  return get_signals_impl(self, args, kwargs, true);
}

}  // namespace marrowfin::py
