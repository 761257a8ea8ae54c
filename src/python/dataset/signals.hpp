// DatasetReader signal methods: each read routed by id to the file that
// holds it, then decoded there.
#pragma once

#include "python/kit/python.hpp"

namespace marrowfin::py {

PyObject* dataset_reader_get_signal(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* dataset_reader_get_signal_pa(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* dataset_reader_byte_count(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* dataset_reader_get_signals(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* dataset_reader_get_signals_pa(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace marrowfin::py
