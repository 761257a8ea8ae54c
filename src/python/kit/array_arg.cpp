/*
 * Accepts numpy arrays as call arguments in their existing dtype and reorders Fortran-order
 * elements into C order. to_array records the expected dimension count and type number beside the
 * array, and check_before_use tests the array against them again later. Both go through
 * check_kind, so a late mismatch gives the same TypeError text as an early one.
 */
#include "python/kit/array_arg.hpp"

#include <string>

#include "python/kit/args.hpp"
#include "python/kit/ref.hpp"

namespace marrowfin::py {

namespace {

std::string dtype_name(PyArray_Descr* d) {
  Ref text = Ref::steal(PyObject_Str(reinterpret_cast<PyObject*>(d)));
  const char* s = text ? PyUnicode_AsUTF8AndSize(text.get(), nullptr) : nullptr;
  if (!s) {
    // The name only feeds an error message, so a failed str() is dropped and the caller can still
    // raise its TypeError.
    PyErr_Clear();
    return "?";
  }
  return s;
}

// TypeError unless `array` has `ndim` dimensions and a dtype equivalent to
// `type_num`.
bool check_kind(PyArrayObject* array, int ndim, int type_num) {
  Ref want = Ref::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromType(type_num)));
  if (!want) return false;
  auto* wanted = reinterpret_cast<PyArray_Descr*>(want.get());
  if (PyArray_NDIM(array) == ndim && PyArray_EquivTypes(PyArray_DESCR(array), wanted)) return true;
  PyErr_Format(PyExc_TypeError, "expected a %d-dimensional numpy %s array, got a %d-dimensional %s array", ndim,
               dtype_name(wanted).c_str(), PyArray_NDIM(array), dtype_name(PyArray_DESCR(array)).c_str());
  return false;
}

}  // namespace

bool to_array(PyObject* o, int ndim, int type_num, ArrayArg& out) {
  if (!ensure_numpy()) return false;
  if (!PyArray_Check(o)) {
    Ref want = Ref::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromType(type_num)));
    if (!want) return false;
    PyErr_Format(PyExc_TypeError, "expected a %d-dimensional numpy %s array, got '%s'", ndim,
                 dtype_name(reinterpret_cast<PyArray_Descr*>(want.get())).c_str(), type_name(o).c_str());
    return false;
  }
  if (!check_kind(reinterpret_cast<PyArrayObject*>(o), ndim, type_num)) return false;
  // Reached only after every check has passed, so a failed conversion leaves `out` as it was.
  out.held_ = Ref::borrow(o);
  out.ndim_ = ndim;
  out.type_num_ = type_num;
  return true;
}

bool check_before_use(const char* name, const ArrayArg& a) {
  return convert(name, [&] {
    PyArrayObject* array = a.array();
    if (!check_kind(array, a.ndim_, a.type_num_)) return false;
    // With no elements there is nothing to read, so layout and alignment do not matter.
    if (a.size() == 0) return true;
    const bool contiguous = PyArray_IS_C_CONTIGUOUS(array) || PyArray_IS_F_CONTIGUOUS(array);
    if (contiguous && PyArray_ISALIGNED(array)) return true;
    PyErr_SetString(PyExc_TypeError, "array must be contiguous (C or Fortran order) and aligned");
    return false;
  });
}

void ArrayArg::fortran_to_c(const void* src, void* dest, size_t item) const {
  const int nd = ndim();
  std::vector<npy_intp> index(static_cast<size_t>(nd), 0);
  std::vector<npy_intp> f_stride(static_cast<size_t>(nd), 1);  // in elements
  // For shape (2, 3) the strides are 1 and 2, so C positions 0 to 5 read source elements 0, 2, 4,
  // 1, 3, 5.
  for (int i = 1; i < nd; ++i) f_stride[i] = f_stride[i - 1] * dim(i - 1);
  const auto* from = static_cast<const char*>(src);
  auto* to = static_cast<char*>(dest);
  const npy_intp n = size();
  for (npy_intp c = 0; c < n; ++c) {
    npy_intp f = 0;
    for (int i = 0; i < nd; ++i) f += index[i] * f_stride[i];
    std::memcpy(to + static_cast<size_t>(c) * item, from + static_cast<size_t>(f) * item, item);
    for (int i = nd - 1; i >= 0; --i) {  // next C-order index: last axis fastest
      // An axis that reaches its end wraps to 0 and carries into the one before: (0, 2) is
      // followed by (1, 0).
      if (++index[i] < dim(i)) break;
      index[i] = 0;
    }
  }
}

}  // namespace marrowfin::py
