// The Python Reader class over one open POD5 file.
#pragma once

#include <memory>
#include <string>

#include "core/pod5/reader/file_reader.hpp"
#include "python/kit/python.hpp"
#include "python/kit/types.hpp"

namespace marrowfin::py {

struct ReaderObject {
  PyObject_HEAD UseState use;
  std::shared_ptr<FileReader> file;
  std::string path;  // bytes, as encoded with the file-system encoding
};

PyTypeObject* reader_type();
// The reader's record, or nullptr when `o` is not a Reader.
ReaderObject* reader_of(PyObject* o);

}  // namespace marrowfin::py
