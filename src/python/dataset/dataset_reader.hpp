// The Python DatasetReader class: many POD5 files read as one dataset.
#pragma once

#include "python/kit/python.hpp"

namespace marrowfin::py {

PyTypeObject* dataset_reader_type();

}  // namespace marrowfin::py
