// Reader signal methods, and the array and calibration helpers shared with
// the DatasetReader.
#pragma once

#include <cstdint>
#include <vector>

#include "core/pod5/reader/signal_access.hpp"
#include "core/pod5/reads_table.hpp"
#include "python/kit/python.hpp"

namespace marrowfin::py {

PyObject* reader_get_signal(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* reader_get_signal_pa(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* reader_get_signals(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* reader_get_signals_pa(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* reader_byte_count(PyObject* self, PyObject* args, PyObject* kwargs);

// Signal requests copied out of ReadData objects while the lock is held:
// every read's rows in one flat list, each request borrowing its part.
struct SignalRequests {
  std::vector<uint64_t> rows;
  std::vector<SignalRequest> requests;

  void copy_from(const std::vector<const ReadData*>& reads);
};

// A new (text, array) tuple left out of the cycle collector: neither item
// can refer back to it, and a million results would otherwise make every
// collection walk them.
PyObject* untracked_pair(PyObject* text, PyObject* array);

struct Calibration {
  float offset = 0.0f;
  float scale = 1.0f;
};

// New arrays that take over the decoded buffers (no copy).
PyObject* raw_signal_array(std::vector<int16_t>&& samples);
PyObject* calibrated_signal_array(const std::vector<int16_t>& samples, Calibration c);
// A list of (read-id text, array) tuples in order; `calibrations` empty for
// raw arrays, else one per result.
PyObject* signal_tuples(std::vector<DecodedSignal>&& results, const std::vector<Calibration>& calibrations);

}  // namespace marrowfin::py
