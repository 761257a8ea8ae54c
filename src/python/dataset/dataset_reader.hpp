// The Python DatasetReader class: many POD5 files read as one dataset.
#pragma once

#include "python/kit/python.hpp"
#include "python/dataset/object.hpp"

namespace marrowfin::py {

PyTypeObject* dataset_reader_type();
// The object's record, or nullptr when `o` is not a DatasetReader.
DatasetReaderObject* dataset_reader_of(PyObject* o);

}  // namespace marrowfin::py
