// numpy array arguments read in place for the length of a call: a fixed
// element type and dimension count, no conversion between dtypes.
//
// Converting an array checks its dtype and dimension count, but any Python
// code that runs afterwards (a later argument's __index__ or __float__, the
// iteration of a sequence, a finaliser) may retype or reshape it in place
// (`arr.dtype = np.int8`, `arr.shape = ...`, `arr.strides = ...`): the
// elements are read only after check_before_use, made once every argument
// is converted, with no Python code between it and the read. The array
// object is held for as long as the ArrayArg lives; its contents may still be
// written by another thread while the interpreter lock is released, so values
// that steer indexing are copied first (see ArrayArg::copy).
#pragma once

#include <cstring>
#include <span>
#include <vector>

#include "python/kit/numpy.hpp"
#include "python/kit/ref.hpp"

namespace marrowfin::py {

class ArrayArg {
 public:
  PyArrayObject* array() const { return reinterpret_cast<PyArrayObject*>(held_.get()); }
  int ndim() const { return PyArray_NDIM(array()); }
  npy_intp dim(int i) const { return PyArray_DIM(array(), i); }
  npy_intp size() const { return PyArray_SIZE(array()); }

  // The elements as one block in the array's own memory order (a 1-D array,
  // or a C-contiguous one). Call only after check_before_use.
  template <class T>
  std::span<const T> elements() const {
    if (size() == 0) return {};
    return {static_cast<const T*>(PyArray_DATA(array())), static_cast<size_t>(size())};
  }

  // The elements in C (row-major) order, as numpy indexes them: the array's
  // own memory when it is C-contiguous, else a copy into `storage`. Call only
  // after check_before_use.
  template <class T>
  std::span<const T> c_order(std::vector<T>& storage) const {
    if (size() == 0 || PyArray_IS_C_CONTIGUOUS(array())) return elements<T>();
    // Fortran-contiguous with two or more dimensions: transpose into storage.
    storage.resize(static_cast<size_t>(size()));
    fortran_to_c(PyArray_DATA(array()), storage.data(), sizeof(T));
    return storage;
  }

  // A private copy of the elements in C order, taken with the lock held.
  template <class T>
  std::vector<T> copy() const {
    std::vector<T> storage;
    std::span<const T> view = c_order<T>(storage);
    if (view.data() != storage.data()) storage.assign(view.begin(), view.end());
    return storage;
  }

 private:
  friend bool to_array(PyObject* o, int ndim, int type_num, ArrayArg& out);
  friend bool check_before_use(const char* name, const ArrayArg& a);
  // Copies a Fortran-contiguous array's elements of `item` bytes into `dest`
  // in C order.
  void fortran_to_c(const void* src, void* dest, size_t item) const;
  Ref held_;         // the array
  int ndim_ = 0;     // the dimension count and dtype it was converted as
  int type_num_ = 0;
};

// Converter (for `convert`): a numpy array, or an instance of a subclass,
// with exactly `ndim` dimensions and a dtype equivalent to `type_num`; else
// TypeError.
bool to_array(PyObject* o, int ndim, int type_num, ArrayArg& out);

template <class T>
bool to_array(PyObject* o, int ndim, ArrayArg& out) {
  return to_array(o, ndim, numpy_type_of<T>(), out);
}

// The check made before the elements are read: the array still has the
// dimension count and dtype it was converted as (else the TypeError of the
// conversion), and a non-empty one is C- or Fortran-contiguous and aligned
// (else TypeError "array must be contiguous (C or Fortran order) and
// aligned"); either TypeError carries the note naming the parameter `name`,
// as a failed conversion does. Called after every argument of the call is
// converted, with no Python code between it and the read of the elements.
bool check_before_use(const char* name, const ArrayArg& a);

}  // namespace marrowfin::py
