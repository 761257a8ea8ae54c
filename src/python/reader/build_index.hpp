// Reader.build_index: writes the file's .p5s sidecar.
#pragma once

#include "python/kit/python.hpp"

namespace marrowfin::py {

PyObject* reader_build_index(PyObject* self, PyObject*);

}  // namespace marrowfin::py
