// The Python AnchoredReads class: a scanned BAM with its anchored reads.
#pragma once

#include "core/classify/anchored_reads.hpp"
#include "python/kit/python.hpp"
#include "python/kit/types.hpp"

namespace marrowfin::py {

struct AnchoredReadsObject {
  PyObject_HEAD UseState use;
  AnchoredReadSet set;
};

PyTypeObject* anchored_reads_type();

// The per-read coordinates method (anchored_coords.cpp).
PyObject* anchored_coords(PyObject* self, PyObject*);

}  // namespace marrowfin::py
