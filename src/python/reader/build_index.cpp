#include "python/reader/build_index.hpp"

#include "core/pod5/sidecar/rebuild.hpp"
#include "python/kit/errors.hpp"
#include "python/reader/object.hpp"

namespace marrowfin::py {

PyObject* reader_build_index(PyObject* self, PyObject*) {
  auto* r = reinterpret_cast<ReaderObject*>(self);
  SharedUse use(r->use);
  if (!use.acquire()) return nullptr;
  // The interpreter lock stays held for the whole rebuild (scan, load and
  // write).
  auto written = rebuild_sidecar(*r->file, r->path);
  if (!written) return pod5_error_to_pyerr(written.error());
  return PyLong_FromSize_t(*written);
}

}  // namespace marrowfin::py
