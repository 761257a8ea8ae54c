#include "python/signal_lists.hpp"

#include <cerrno>
#include <cstdlib>

#include "core/pod5/calibration.hpp"
#include "core/util/parallel.hpp"
#include "python/kit/convert.hpp"
#include "python/kit/errors.hpp"
#include "python/kit/numpy.hpp"
#include "python/kit/ref.hpp"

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
    MF_TRY(decode_planned_into(*part.file, part.plan, 0, part.plan.size(),
                               [&](size_t k) { return room(part, k); }));
  }
  return ok();
}

// A read shorter than this many samples decodes into a block made on the
// decoding thread and handed to its array afterwards, which keeps the
// allocation off the thread that holds the lock; a longer one decodes into
// an array made beforehand, whose memory the process reuses better.
constexpr uint64_t kBlockBelow = 16384;

PyObject* raw_signal_list(const std::vector<PlannedFileSignals>& parts, std::span<const SignalRequest> reqs) {
  const size_t n = reqs.size();
  std::vector<Ref> arrays(n);
  std::vector<uint64_t> lengths(n, 0);
  std::vector<std::span<int16_t>> made(n);
  for (const auto& part : parts) {
    for (size_t k = 0; k < part.positions.size(); ++k) {
      const size_t at = part.positions[k];
      const uint64_t length = part.plan.lengths[k];
      lengths[at] = length;
      if (length < kBlockBelow) continue;
      int16_t* data = nullptr;
      arrays[at] = Ref::steal(uninitialised_array(length, data));
      if (!arrays[at]) return nullptr;
      made[at] = {data, length};
    }
  }
  std::vector<MallocBuffer<int16_t>> blocks(n);
  Status decoded = without_gil([&] {
    return decode_parts(parts, [&](const PlannedFileSignals& part, size_t k) -> Result<std::span<int16_t>> {
      const size_t at = part.positions[k];
      const uint64_t length = lengths[at];
      if (length >= kBlockBelow || length == 0) return made[at];
      void* block = std::malloc(length * sizeof(int16_t));
      if (!block) return fail(err::Io{IoError::from_errno(ENOMEM)});
      blocks[at].reset(static_cast<int16_t*>(block));
      return std::span<int16_t>(blocks[at].get(), length);
    });
  });
  if (!decoded) return pod5_error_to_pyerr(decoded.error());

  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!list) return nullptr;
  for (size_t i = 0; i < n; ++i) {
    Ref id = Ref::steal(str_from(reqs[i].read_id));
    if (!id) return nullptr;
    if (!arrays[i]) {
      arrays[i] = Ref::steal(array_over_malloc(std::move(blocks[i]), lengths[i]));
      if (!arrays[i]) return nullptr;
    }
    PyObject* tuple = untracked_pair(id.get(), arrays[i].get());
    if (!tuple) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), tuple);
  }
  return list.release();
}

PyObject* calibrated_signal_list(const std::vector<PlannedFileSignals>& parts,
                                 std::span<const SignalRequest> reqs,
                                 const std::vector<Calibration>& calibrations) {
  const size_t n = reqs.size();
  // Each read decodes into the first half of its own float array, and is
  // calibrated there in place: the raw samples take no memory of their own.
  std::vector<Ref> arrays(n);
  std::vector<float*> outs(n, nullptr);
  std::vector<uint64_t> lengths(n, 0);
  for (const auto& part : parts) {
    for (size_t k = 0; k < part.positions.size(); ++k) {
      const size_t at = part.positions[k];
      lengths[at] = part.plan.lengths[k];
      arrays[at] = Ref::steal(uninitialised_array(lengths[at], outs[at]));
      if (!arrays[at]) return nullptr;
    }
  }
  Status decoded = without_gil([&] {
    return decode_parts(parts, [&](const PlannedFileSignals& part, size_t k) -> Result<std::span<int16_t>> {
      const size_t at = part.positions[k];
      return std::span<int16_t>(reinterpret_cast<int16_t*>(outs[at]), lengths[at]);
    });
  });
  if (!decoded) return pod5_error_to_pyerr(decoded.error());
  // With the lock held; the pool's workers help and touch no Python object.
  parallel_for_index(n, [&](size_t i) {
    calibrate_samples_in_place(outs[i], lengths[i], calibrations[i].offset, calibrations[i].scale);
  });

  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!list) return nullptr;
  for (size_t i = 0; i < n; ++i) {
    Ref id = Ref::steal(str_from(reqs[i].read_id));
    if (!id) return nullptr;
    PyObject* tuple = untracked_pair(id.get(), arrays[i].get());
    if (!tuple) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), tuple);
  }
  return list.release();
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
  if (calibrations.empty()) return raw_signal_list(parts, reqs);
  return calibrated_signal_list(parts, reqs, calibrations);
}

}  // namespace marrowfin::py
