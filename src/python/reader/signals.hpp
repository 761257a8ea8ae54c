// Reader signal methods, and the array and calibration helpers shared with
// the DatasetReader.
#pragma once

#include <cstdint>
#include <vector>

#include "python/reader/signal_arrays.hpp"
#include "python/kit/python.hpp"

namespace marrowfin::py {

PyObject* reader_get_signal(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* reader_get_signal_pa(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* reader_get_signals(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* reader_get_signals_pa(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* reader_byte_count(PyObject* self, PyObject* args, PyObject* kwargs);

// New arrays that take over the decoded buffers (no copy).
PyObject* raw_signal_array(std::vector<int16_t>&& samples);
PyObject* calibrated_signal_array(const std::vector<int16_t>& samples, Calibration c);

}  // namespace marrowfin::py
