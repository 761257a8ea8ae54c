/*
 * Checks that a Python argument is a one-dimensional int16 numpy array, then copies its samples
 * into a vector that no longer depends on the array.
 */
#include "python/signal_array.hpp"

#include "python/kit/numpy.hpp"
#include "python/kit/ref.hpp"

namespace marrowfin::py {

// The result is `o` itself with no reference added, so the caller must not release it.
PyObject* as_int16_vector(PyObject* o, const char* name) {
  if (!ensure_numpy()) return nullptr;
  if (PyArray_Check(o)) {
    auto* arr = reinterpret_cast<PyArrayObject*>(o);
    Ref int16 = Ref::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromType(NPY_INT16)));
    if (PyArray_NDIM(arr) == 1 && int16 &&
        PyArray_EquivTypes(PyArray_DESCR(arr), reinterpret_cast<PyArray_Descr*>(int16.get())))
      return o;
  }
  PyErr_Format(PyExc_TypeError, "%s must be a one-dimensional numpy int16 array", name);
  return nullptr;
}

bool copy_int16_samples(PyObject* o, std::vector<int16_t>& out) {
  auto* array = reinterpret_cast<PyArrayObject*>(o);
  npy_intp n = PyArray_DIM(array, 0);
  out.clear();
  if (n == 0) return true;
  // The copy below reads n adjacent samples, so a strided view such as a[::2] of four samples is
  // refused; a read-only array passes.
  if (!PyArray_ISCARRAY_RO(array)) {
    PyErr_SetString(PyExc_TypeError, "The given array is not contiguous or is misaligned.");
    return false;
  }
  const auto* data = static_cast<const int16_t*>(PyArray_DATA(array));
  out.assign(data, data + n);
  return true;
}

bool copy_int16_signal(PyObject* o, const char* name, std::vector<int16_t>& out) {
  PyObject* array = as_int16_vector(o, name);
  // A wrong type leaves `out` untouched, while a refused layout leaves it empty.
  return array && copy_int16_samples(array, out);
}

}  // namespace marrowfin::py
