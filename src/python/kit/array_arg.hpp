// numpy array arguments read in place for the length of a call: a fixed
// element type and dimension count, no conversion between dtypes.
//
// The array stays referenced by the call's arguments, so its memory lives as
// long as the call; its contents may still be written by another thread while
// the interpreter lock is released, so values that steer indexing are copied
// first (see ArrayArg::copy).
#pragma once

#include <cstring>
#include <span>
#include <vector>

#include "python/kit/numpy.hpp"

namespace marrowfin::py {

class ArrayArg {
 public:
  PyArrayObject* array() const { return array_; }
  int ndim() const { return PyArray_NDIM(array_); }
  npy_intp dim(int i) const { return PyArray_DIM(array_, i); }
  npy_intp size() const { return PyArray_SIZE(array_); }

  // The elements as one block in the array's own memory order (a 1-D array,
  // or a C-contiguous one). Call only after check_contiguous.
  template <class T>
  std::span<const T> elements() const {
    if (size() == 0) return {};
    return {static_cast<const T*>(PyArray_DATA(array_)), static_cast<size_t>(size())};
  }

  // The elements in C (row-major) order, as numpy indexes them: the array's
  // own memory when it is C-contiguous, else a copy into `storage`. Call only
  // after check_contiguous.
  template <class T>
  std::span<const T> c_order(std::vector<T>& storage) const {
    if (size() == 0 || PyArray_IS_C_CONTIGUOUS(array_)) return elements<T>();
    // Fortran-contiguous with two or more dimensions: transpose into storage.
    storage.resize(static_cast<size_t>(size()));
    fortran_to_c(PyArray_DATA(array_), storage.data(), sizeof(T));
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
  // Copies a Fortran-contiguous array's elements of `item` bytes into `dest`
  // in C order.
  void fortran_to_c(const void* src, void* dest, size_t item) const;
  PyArrayObject* array_ = nullptr;  // borrowed from the call's arguments
};

// Converter (for `convert`): a numpy array, or an instance of a subclass,
// with exactly `ndim` dimensions and a dtype equivalent to `type_num`; else
// TypeError.
bool to_array(PyObject* o, int ndim, int type_num, ArrayArg& out);

template <class T>
bool to_array(PyObject* o, int ndim, ArrayArg& out) {
  return to_array(o, ndim, numpy_type_of<T>(), out);
}

// TypeError "array must be contiguous (C or Fortran order) and aligned" for a
// non-empty array that is neither C- nor Fortran-contiguous, or misaligned.
bool check_contiguous(const ArrayArg& a);

}  // namespace marrowfin::py
