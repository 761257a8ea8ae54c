#include "python/reader/build_index.hpp"

#include "core/pod5/sidecar/rebuild.hpp"
#include "python/kit/convert.hpp"
#include "python/reader/object.hpp"

namespace marrowfin::py {

PyObject* reader_build_index(PyObject* self, PyObject*) {
  // The interpreter lock stays held for the whole rebuild (scan, load and
  // write).
  return with_reader(self, [](ReaderState& r) { return to_py(rebuild_sidecar(*r.file, r.located())); });
}

}  // namespace marrowfin::py
