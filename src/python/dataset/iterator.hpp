// PyDatasetReadIterator: streams every read of every file of a dataset, one
// reads-table batch held at a time, one row decoded per step.
#pragma once

#include "python/kit/python.hpp"

namespace marrowfin::py {

// A new iterator at the start of `dataset_reader` (a DatasetReader object,
// kept alive by the iterator).
PyObject* new_dataset_read_iterator(PyObject* dataset_reader);

}  // namespace marrowfin::py
