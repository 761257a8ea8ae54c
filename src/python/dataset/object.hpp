// The value of a Python DatasetReader, and the shared-use call around it that
// every file of the class's methods uses.
#pragma once

#include <memory>

#include "core/pod5/reader/dataset.hpp"
#include "python/kit/python.hpp"
#include "python/kit/shell.hpp"

namespace marrowfin::py {

struct DatasetReaderState {
  std::shared_ptr<const Dataset> dataset;
};

using DatasetReaderShell = Shell<DatasetReaderState>;

// Runs `body(dataset)` with shared use of the object. The whole call looks
// at each directory of the files' sidecars once, also where it uses a file
// directly (a signal fetched from the file that serves a read).
template <class F>
PyObject* with_dataset(PyObject* self, F&& body) {
  return DatasetReaderShell::with_shared(self, [&](DatasetReaderState& d) {
    SidecarCall call(d.dataset->sidecar_directories());
    return body(*d.dataset);
  });
}

}  // namespace marrowfin::py
