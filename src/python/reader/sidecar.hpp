// Reader methods over the .p5s sidecars of its file: the design, and the
// label and score lookups.
#pragma once

#include "python/kit/python.hpp"

namespace marrowfin::py {

PyObject* reader_annotation_names(PyObject* self, PyObject*);
PyObject* reader_score_names(PyObject* self, PyObject*);
PyObject* reader_score(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* reader_design(PyObject* self, PyObject*);
PyObject* reader_annotation(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace marrowfin::py
