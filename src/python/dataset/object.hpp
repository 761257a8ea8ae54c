// The instance record of the Python DatasetReader class, and the shared-use call
// around it that every file of the class's methods uses.
#pragma once

#include <memory>

#include "core/pod5/reader/dataset.hpp"
#include "python/kit/class_shell.hpp"
#include "python/kit/python.hpp"
#include "python/kit/types.hpp"

namespace marrowfin::py {

struct DatasetReaderObject {
  PyObject_HEAD UseState use;
  std::shared_ptr<const Dataset> dataset;
};

using DatasetReaderShell = ClassShell<DatasetReaderObject>;

// Runs `body(dataset)` with shared use of the object.
template <class F>
PyObject* with_dataset(PyObject* self, F&& body) {
  return DatasetReaderShell::with_shared(self, [&](DatasetReaderObject& d) { return body(*d.dataset); });
}

}  // namespace marrowfin::py
