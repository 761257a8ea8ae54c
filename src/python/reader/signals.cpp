#include "python/reader/signals.hpp"

#include <cstring>

#include "core/pod5/calibration.hpp"
#include "python/reader/args.hpp"
#include "python/kit/convert.hpp"
#include "python/kit/numpy.hpp"
#include "python/reader/object.hpp"

namespace marrowfin::py {
namespace {

// What decoding one read needs, copied out of its ReadData while the
// interpreter lock is held.
struct ReadRequest {
  ReadId read_id;
  std::vector<uint64_t> rows;
  Calibration calibration;
};

ReadRequest request_of(const ReadData& r) {
  return {r.read_id, r.signal_rows, {r.calibration_offset, r.calibration_scale}};
}

bool parse_one(PyObject* args, PyObject* kwargs, const char* fname, bool with_limit, ReadRequest& req,
               uint64_t& max_samples) {
  const ReadData* read;
  if (!parse_read_args(args, kwargs, fname, with_limit, read, max_samples)) return false;
  req = request_of(*read);
  return true;
}

bool parse_many(PyObject* args, PyObject* kwargs, const char* fname, SignalRequests& reqs,
                std::vector<Calibration>* calibrations, uint64_t& max_samples) {
  const Params<2> params{fname, {"reads", "max_samples"}, 1};
  std::array<PyObject*, 2> a;
  if (!params.bind(args, kwargs, a)) return false;
  std::vector<Ref> keep;
  std::vector<const ReadData*> reads;
  if (!convert("reads", [&] { return to_read_data_list(a[0], keep, reads); })) return false;
  if (!convert("max_samples", [&] { return to_max_samples(a[1], max_samples); })) return false;
  reqs.copy_from(reads);
  if (calibrations) {
    calibrations->reserve(reads.size());
    for (const ReadData* r : reads) calibrations->push_back({r->calibration_offset, r->calibration_scale});
  }
  return true;
}

PyObject* get_signal_impl(PyObject* self, PyObject* args, PyObject* kwargs, bool calibrated) {
  ReadRequest req;
  uint64_t max_samples;
  if (!parse_one(args, kwargs, calibrated ? "get_signal_pa()" : "get_signal()", true, req, max_samples))
    return nullptr;
  auto* r = reinterpret_cast<ReaderObject*>(self);
  SharedUse use(r->use);
  if (!use.acquire()) return nullptr;
  Result<std::vector<int16_t>> samples =
      without_gil([&] { return get_signal(*r->file, req.read_id, req.rows, max_samples); });
  if (!samples) return pod5_error_to_pyerr(samples.error());
  if (calibrated) return calibrated_signal_array(*samples, req.calibration);
  return raw_signal_array(std::move(*samples));
}

PyObject* get_signals_impl(PyObject* self, PyObject* args, PyObject* kwargs, bool calibrated) {
  SignalRequests reqs;
  std::vector<Calibration> calibrations;
  uint64_t max_samples;
  if (!parse_many(args, kwargs, calibrated ? "get_signals_pa()" : "get_signals()", reqs,
                  calibrated ? &calibrations : nullptr, max_samples)) {
    return nullptr;
  }
  auto* r = reinterpret_cast<ReaderObject*>(self);
  SharedUse use(r->use);
  if (!use.acquire()) return nullptr;
  auto plan = without_gil([&] { return plan_signals(*r->file, reqs.requests, max_samples); });
  if (!plan) return pod5_error_to_pyerr(plan.error());
  return planned_signal_list(one_file(*r->file, std::move(*plan)), reqs.requests, calibrations);
}

}  // namespace

PyObject* raw_signal_array(std::vector<int16_t>&& samples) {
  // A short signal is copied into an array of numpy's own; a long one is
  // handed over.
  if (samples.size() >= kSmallArrayBelow) return numpy_array_from_vector(std::move(samples));
  int16_t* out = nullptr;
  PyObject* array = uninitialised_array(samples.size(), out);
  if (array && !samples.empty()) std::memcpy(out, samples.data(), samples.size() * sizeof(int16_t));
  return array;
}

PyObject* calibrated_signal_array(const std::vector<int16_t>& samples, Calibration c) {
  float* out = nullptr;
  PyObject* array = uninitialised_array(samples.size(), out);
  if (!array) return nullptr;
  // One pass, straight into the array's own buffer.
  calibrate_samples(samples.data(), samples.size(), c.offset, c.scale, out);
  return array;
}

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
  ReadRequest req;
  uint64_t unused;
  if (!parse_one(args, kwargs, "byte_count()", false, req, unused)) return nullptr;
  auto* r = reinterpret_cast<ReaderObject*>(self);
  SharedUse use(r->use);
  if (!use.acquire()) return nullptr;
  auto total = without_gil([&] { return byte_count(*r->file, req.read_id, req.rows); });
  if (!total) return pod5_error_to_pyerr(total.error());
  return PyLong_FromUnsignedLongLong(*total);
}

}  // namespace marrowfin::py
