// AnchoredReads.coords: per-read junction coordinates as numpy columns.
#include "core/classify/coordinate_columns.hpp"
#include "python/anchored/anchored_reads.hpp"
#include "python/kit/numpy.hpp"
#include "python/kit/ref.hpp"

namespace marrowfin::py {
namespace {

// Moves `column` into a new array stored under `key`; false with the
// exception set on failure.
template <class T>
bool put_column(PyObject* dict, const char* key, std::vector<T>& column) {
  // The move empties the caller's vector, so a column can be stored just once.
  Ref array = Ref::steal(numpy_array_from_vector(std::move(column)));
  return array && PyDict_SetItemString(dict, key, array.get()) == 0;
}

}  // namespace

PyObject* anchored_coords(PyObject* self, PyObject*) {
  return AnchoredReadsShell::with_shared(self, [&](AnchoredState& o) -> PyObject* {
    if (!ensure_numpy()) return nullptr;
    // The columns are computed from C++ data without the GIL, so other Python threads can run
    // meanwhile; nothing in this lambda may touch a Python object. ensure_numpy comes first, as it
    // needs the GIL and a failure there saves the work.
    CoordinateColumns c = without_gil([&] { return coordinate_columns(o.set); });
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    PyObject* d = dict.get();
    // The first column that fails ends the chain with its exception set, and the partly filled
    // dict is dropped on return.
    bool ok = put_column(d, "read_id", c.read_id) && put_column(d, "anchor_source", c.anchor_source) &&
              put_column(d, "mask_source", c.mask_source) && put_column(d, "junction_sig", c.junction_sig) &&
              put_column(d, "common_start_sig", c.common_start_sig) && put_column(d, "cca_a_sig", c.cca_a_sig) &&
              put_column(d, "junction_dwell", c.junction_dwell) && put_column(d, "cca_a_dwell", c.cca_a_dwell) &&
              put_column(d, "arm_resolved_depth", c.arm_resolved_depth);
    return ok ? dict.release() : nullptr;
  });
}

}  // namespace marrowfin::py
