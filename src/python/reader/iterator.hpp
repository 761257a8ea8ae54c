// PyReadIterator: streams a Reader's reads one reads-table batch at a time.
#pragma once

#include "core/pod5/reader/file_reader.hpp"
#include "python/kit/python.hpp"

namespace marrowfin::py {

// A new iterator over `reader` (a Reader object, kept alive by the iterator).
PyObject* new_read_iterator(PyObject* reader, const FileReader& file);

}  // namespace marrowfin::py
