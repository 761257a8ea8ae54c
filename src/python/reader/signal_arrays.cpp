#include "python/reader/signal_arrays.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "core/pod5/calibration.hpp"
#include "core/pod5/reader/dataset.hpp"
#include "core/util/parallel.hpp"
#include "python/kit/convert.hpp"
#include "python/kit/errors.hpp"
#include "python/kit/numpy.hpp"
#include "python/kit/ref.hpp"
#include "python/reader/args.hpp"
#include "python/records/read_data.hpp"

namespace marrowfin::py {
namespace {

// A new (text, array) tuple left out of the cycle collector: neither item
// can refer back to it, and a million results would otherwise make every
// collection walk them.
PyObject* untracked_pair(PyObject* text, PyObject* array) {
  PyObject* tuple = PyTuple_Pack(2, text, array);
  if (tuple) PyObject_GC_UnTrack(tuple);
  return tuple;
}

size_t request_count(const std::vector<PlannedFileSignals>& parts) {
  size_t n = 0;
  for (const auto& part : parts) n += part.positions.size();
  return n;
}

// Decodes every part in order; the error of the first failing part.
template <class Room>
Status decode_parts(const std::vector<PlannedFileSignals>& parts, Room&& room) {
  for (const auto& part : parts) {
    Status decoded =
        decode_planned_into(*part.file, part.plan, 0, part.plan.size(), [&](size_t k) { return room(part, k); });
    if (!decoded && !part.file_name.empty())
      return std::unexpected(in_dataset_file(std::move(decoded.error()), part.file_name));
    if (!decoded) return decoded;
  }
  return ok();
}

// One array of T per request: a short read is decoded into a block made on
// the decoding thread, a longer one into an array made beforehand
// (kSmallArrayBelow). The arrays hold int16 samples as decoded, or float32 ones
// that each read's samples are decoded into (the first half of the array)
// and then calibrated in place, so the raw samples take no memory of their
// own.
template <class T>
PyObject* signal_list(const std::vector<PlannedFileSignals>& parts, std::span<const SignalRequest> reqs,
                      const std::vector<Calibration>& calibrations) {
  static_assert(sizeof(T) >= sizeof(int16_t) && alignof(T) >= alignof(int16_t));
  const size_t n = reqs.size();
  std::vector<Ref> arrays(n);
  std::vector<T*> data(n, nullptr);
  std::vector<uint64_t> lengths(n, 0);
  for (const auto& part : parts) {
    for (size_t k = 0; k < part.positions.size(); ++k) {
      const size_t at = part.positions[k];
      lengths[at] = part.plan.lengths[k];
      if (lengths[at] < kSmallArrayBelow) continue;
      arrays[at] = Ref::steal(uninitialised_array(lengths[at], data[at]));
      if (!arrays[at]) return nullptr;
    }
  }
  std::vector<MallocBuffer<T>> blocks(n);
  Status decoded = without_gil([&] {
    return decode_parts(parts, [&](const PlannedFileSignals& part, size_t k) -> Result<std::span<int16_t>> {
      const size_t at = part.positions[k];
      const uint64_t length = lengths[at];
      if (length > 0 && length < kSmallArrayBelow) {
        void* block = std::malloc(length * sizeof(T));
        if (!block) return fail(err::Io{IoError::from_errno(ENOMEM)});
        blocks[at].reset(static_cast<T*>(block));
        data[at] = blocks[at].get();
      }
      return std::span<int16_t>(reinterpret_cast<int16_t*>(data[at]), length);
    });
  });
  if (!decoded) return pod5_error_to_pyerr(decoded.error());
  if constexpr (std::is_same_v<T, float>) {
    // With the lock held; the pool's workers help and touch no Python object.
    parallel_for_index(n, [&](size_t i) {
      calibrate_samples_in_place(data[i], lengths[i], calibrations[i].offset, calibrations[i].scale);
    });
  }

  return new_list(n, [&](size_t i) -> PyObject* {
    Ref id = Ref::steal(str_from(reqs[i].read_id));
    if (!id) return nullptr;
    if (!arrays[i]) {
      arrays[i] = Ref::steal(array_over_malloc(std::move(blocks[i]), lengths[i]));
      if (!arrays[i]) return nullptr;
    }
    return untracked_pair(id.get(), arrays[i].get());
  });
}

}  // namespace

void SignalRequests::copy_from(const std::vector<const ReadData*>& reads) {
  size_t total = 0;
  for (const ReadData* r : reads) total += r->signal_rows.size();
  rows.reserve(total);  // exact: the spans below stay valid
  requests.reserve(reads.size());
  for (size_t i = 0; i < reads.size(); ++i) {
    // Each record's rows are another cache miss: fetched a few reads ahead.
    if (i + 8 < reads.size()) __builtin_prefetch(reads[i + 8]->signal_rows.data());
    const ReadData* r = reads[i];
    const size_t start = rows.size();
    rows.insert(rows.end(), r->signal_rows.begin(), r->signal_rows.end());
    // Records of one file share one origin: it is kept once per run.
    const ReadOrigin* origin = r->origin.get();
    if (origin && (origins.empty() || origins.back().get() != origin)) origins.push_back(r->origin);
    requests.push_back(
        {r->read_id, std::span<const uint64_t>(rows.data() + start, r->signal_rows.size()), origin});
  }
}

bool parse_signal_list_args(PyObject* args, PyObject* kwargs, const char* fname, BoundArgs<2>& a,
                            SignalRequests& requests, std::vector<Calibration>* calibrations,
                            uint64_t& max_samples) {
  const Params<2> params{fname, {"reads", "max_samples"}, 1};
  if (!params.bind(args, kwargs, a)) return false;
  // What each read needs is copied out as the list is converted: the
  // conversion of max_samples may run Python code that frees the records.
  return convert("reads", [&] {
           return to_read_data_list(a[0], [&](const std::vector<const ReadData*>& reads) {
             requests.copy_from(reads);
             if (!calibrations) return;
             calibrations->reserve(reads.size());
             for (const ReadData* r : reads) calibrations->push_back({r->calibration_offset, r->calibration_scale});
           });
         }) &&
         convert("max_samples", [&] { return to_max_samples(a[1], max_samples); });
}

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

std::vector<PlannedFileSignals> one_file(const FileReader& file, SignalPlan&& plan) {
  std::vector<PlannedFileSignals> parts(1);
  parts[0].file = &file;
  parts[0].positions.resize(plan.size());
  for (size_t i = 0; i < plan.size(); ++i) parts[0].positions[i] = i;
  parts[0].plan = std::move(plan);
  return parts;
}

PyObject* planned_signal_list(const std::vector<PlannedFileSignals>& parts, std::span<const SignalRequest> reqs,
                              const std::vector<Calibration>& calibrations) {
  if (request_count(parts) != reqs.size() || (!calibrations.empty() && calibrations.size() != reqs.size())) {
    PyErr_SetString(PyExc_SystemError, "signal plan does not cover the requests");
    return nullptr;
  }
  if (calibrations.empty()) return signal_list<int16_t>(parts, reqs, calibrations);
  return signal_list<float>(parts, reqs, calibrations);
}

}  // namespace marrowfin::py
