// Reader methods over the .p5s sidecars of its file: the design, and the
// label and score lookups.
#pragma once

#include "python/kit/python.hpp"

namespace marrowfin::py {

PyObject* reader_design(PyObject* self, PyObject*);

}  // namespace marrowfin::py
