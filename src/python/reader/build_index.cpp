#include "python/reader/build_index.hpp"

#include "core/pod5/sidecar/rebuild.hpp"
#include "core/util/utf8.hpp"
#include "python/kit/convert.hpp"
#include "python/kit/errors.hpp"
#include "python/reader/object.hpp"

namespace marrowfin::py {

PyObject* reader_build_index(PyObject* self, PyObject*) {
  // The interpreter lock stays held for the whole rebuild (scan, load and
  // write).
  return with_reader(self, [](ReaderState& r) -> PyObject* {
    auto done = rebuild_sidecar(*r.file, r.located());
    if (!done) return pod5_error_to_pyerr(done.error());
    // Told once the new sidecar is in place: a warning turned into an
    // exception reaches the caller, and the sidecar stays written.
    if (done->discarded) {
      const std::string text = utf8::replace_invalid(*done->discarded);
      if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) < 0) return nullptr;
    }
    return to_py(done->entries);
  });
}

}  // namespace marrowfin::py
