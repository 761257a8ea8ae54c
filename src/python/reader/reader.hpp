// The Python Reader class over one open POD5 file.
#pragma once

#include "python/kit/python.hpp"
#include "python/reader/object.hpp"

namespace marrowfin::py {

PyTypeObject* reader_type();
// The reader's record, or nullptr when `o` is not a Reader.
ReaderObject* reader_of(PyObject* o);

}  // namespace marrowfin::py
