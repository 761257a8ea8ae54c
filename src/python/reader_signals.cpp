#include "python/reader_signals.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "core/pod5/calibration.hpp"
#include "core/util/parallel.hpp"
#include "python/common_args.hpp"
#include "python/kit/convert.hpp"
#include "python/kit/numpy.hpp"
#include "python/reader_object.hpp"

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

// A read shorter than this many samples decodes into a block made on the
// decoding thread and handed to its array afterwards, which keeps the
// allocation off the thread that holds the lock; a longer one decodes into
// an array made beforehand, whose memory the process reuses better.
constexpr uint64_t kBlockBelow = 16384;

PyObject* raw_signal_tuples(const FileReader& file, std::span<const SignalRequest> reqs, uint64_t max_samples) {
  auto plan = without_gil([&] { return plan_signals(file, reqs, max_samples); });
  if (!plan) return pod5_error_to_pyerr(plan.error());
  const size_t n = plan->size();
  std::vector<Ref> arrays(n);
  std::vector<std::span<int16_t>> made(n);
  for (size_t i = 0; i < n; ++i) {
    const uint64_t length = plan->lengths[i];
    if (length < kBlockBelow) continue;
    int16_t* data = nullptr;
    arrays[i] = Ref::steal(uninitialised_array(length, data));
    if (!arrays[i]) return nullptr;
    made[i] = {data, length};
  }
  std::vector<MallocBuffer<int16_t>> blocks(n);
  Status decoded = without_gil([&] {
    return decode_planned_into(file, *plan, 0, n, [&](size_t i) -> Result<std::span<int16_t>> {
      const uint64_t length = plan->lengths[i];
      if (length >= kBlockBelow || length == 0) return made[i];
      void* block = std::malloc(length * sizeof(int16_t));
      if (!block) return fail(err::Io{IoError::from_errno(ENOMEM)});
      blocks[i].reset(static_cast<int16_t*>(block));
      return std::span<int16_t>(blocks[i].get(), length);
    });
  });
  if (!decoded) return pod5_error_to_pyerr(decoded.error());

  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!list) return nullptr;
  for (size_t i = 0; i < n; ++i) {
    Ref id = Ref::steal(str_from(reqs[i].read_id));
    if (!id) return nullptr;
    if (!arrays[i]) {
      arrays[i] = Ref::steal(array_over_malloc(std::move(blocks[i]), plan->lengths[i]));
      if (!arrays[i]) return nullptr;
    }
    PyObject* tuple = untracked_pair(id.get(), arrays[i].get());
    if (!tuple) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), tuple);
  }
  return list.release();
}

// Calibrated reads are decoded in groups of about this many samples into
// one reused scratch buffer, each group calibrated into its arrays before
// the next is decoded: the raw samples never take fresh memory of their own.
constexpr uint64_t kCalibrationGroupSamples = uint64_t{1} << 22;

// The planned reads decoded group by group, each group calibrated into new
// arrays with the lock held; one (read-id text, array) tuple each.
PyObject* calibrated_signal_tuples(const FileReader& file, const SignalPlan& plan,
                                   std::span<const SignalRequest> reqs,
                                   const std::vector<Calibration>& calibrations) {
  const size_t n = plan.size();
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!list) return nullptr;
  std::vector<float*> arrays(n);
  for (size_t i = 0; i < n; ++i) {
    Ref id = Ref::steal(str_from(reqs[i].read_id));
    if (!id) return nullptr;
    Ref array = Ref::steal(uninitialised_array(plan.lengths[i], arrays[i]));
    if (!array) return nullptr;
    PyObject* tuple = untracked_pair(id.get(), array.get());
    if (!tuple) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), tuple);
  }

  uint64_t largest = 0;
  for (size_t a = 0, b; a < n; a = b) {
    uint64_t group = 0;
    for (b = a; b < n && (b == a || group + plan.lengths[b] <= kCalibrationGroupSamples); ++b)
      group += plan.lengths[b];
    largest = std::max(largest, group);
  }
  std::unique_ptr<int16_t[]> scratch(new (std::nothrow) int16_t[std::max<uint64_t>(largest, 1)]);
  if (!scratch) return PyErr_NoMemory();
  std::vector<std::span<int16_t>> outs;
  for (size_t a = 0, b; a < n; a = b) {
    uint64_t group = 0;
    outs.clear();
    for (b = a; b < n && (b == a || group + plan.lengths[b] <= kCalibrationGroupSamples); ++b) {
      outs.push_back({scratch.get() + group, plan.lengths[b]});
      group += plan.lengths[b];
    }
    Status decoded = without_gil([&] { return decode_planned(file, plan, a, outs); });
    if (!decoded) return pod5_error_to_pyerr(decoded.error());
    // With the lock held; the pool's workers help and touch no Python object.
    parallel_for_index(b - a, [&](size_t j) {
      calibrate_samples(outs[j].data(), outs[j].size(), calibrations[a + j].offset, calibrations[a + j].scale,
                        arrays[a + j]);
    });
  }
  return list.release();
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
  if (!calibrated) {
    return raw_signal_tuples(*r->file, reqs.requests, max_samples);
  }
  auto plan = without_gil([&] { return plan_signals(*r->file, reqs.requests, max_samples); });
  if (!plan) return pod5_error_to_pyerr(plan.error());
  return calibrated_signal_tuples(*r->file, *plan, reqs.requests, calibrations);
}

}  // namespace

void SignalRequests::copy_from(const std::vector<const ReadData*>& reads) {
  size_t total = 0;
  for (const ReadData* r : reads) total += r->signal_rows.size();
  rows.reserve(total);  // exact: the spans below stay valid
  requests.reserve(reads.size());
  for (const ReadData* r : reads) {
    const size_t start = rows.size();
    rows.insert(rows.end(), r->signal_rows.begin(), r->signal_rows.end());
    requests.push_back({r->read_id, std::span<const uint64_t>(rows.data() + start, r->signal_rows.size())});
  }
}

PyObject* untracked_pair(PyObject* text, PyObject* array) {
  PyObject* tuple = PyTuple_Pack(2, text, array);
  if (tuple) PyObject_GC_UnTrack(tuple);
  return tuple;
}

PyObject* raw_signal_array(std::vector<int16_t>&& samples) {
  // A short signal is cheaper to copy into an array of numpy's own than to
  // hand over with a capsule that owns the vector; a long one is handed over.
  constexpr size_t kCopyBelow = 16384;  // samples
  if (samples.size() >= kCopyBelow) return vector_to_array(std::move(samples));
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

namespace {

// One new, uninitialised float32 array per read, calibrated into in one
// pass. This thread keeps the interpreter lock throughout; the pool's
// workers help with the calibration and touch no Python object.
bool calibrated_arrays(const std::vector<DecodedSignal>& results, const std::vector<Calibration>& calibrations,
                       std::vector<Ref>& arrays) {
  std::vector<float*> outs(results.size(), nullptr);
  arrays.reserve(results.size());
  for (size_t i = 0; i < results.size(); ++i) {
    arrays.push_back(Ref::steal(uninitialised_array(results[i].samples.size(), outs[i])));
    if (!arrays.back()) return false;
  }
  parallel_for_index(results.size(), [&](size_t i) {
    const auto& s = results[i].samples;
    calibrate_samples(s.data(), s.size(), calibrations[i].offset, calibrations[i].scale, outs[i]);
  });
  return true;
}

}  // namespace

PyObject* signal_tuples(std::vector<DecodedSignal>&& results, const std::vector<Calibration>& calibrations) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(results.size())));
  if (!list) return nullptr;
  std::vector<Ref> calibrated;
  if (!calibrations.empty() && !calibrated_arrays(results, calibrations, calibrated)) return nullptr;
  for (size_t i = 0; i < results.size(); ++i) {
    Ref id = Ref::steal(str_from(results[i].read_id));
    if (!id) return nullptr;
    Ref array = calibrations.empty() ? Ref::steal(raw_signal_array(std::move(results[i].samples)))
                                     : std::move(calibrated[i]);
    if (!array) return nullptr;
    PyObject* tuple = untracked_pair(id.get(), array.get());
    if (!tuple) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), tuple);
  }
  return list.release();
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
