// Reader signal methods: one read's signal, many reads' in parallel, and the
// stored byte count.
#pragma once

#include "python/kit/python.hpp"

namespace marrowfin::py {

PyObject* reader_get_signal(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* reader_get_signal_pa(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* reader_get_signals(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* reader_get_signals_pa(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* reader_byte_count(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace marrowfin::py
