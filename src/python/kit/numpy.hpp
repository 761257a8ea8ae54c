// numpy C-API access, imported with the module, and C++ buffers handed to new
// arrays without a copy.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "python/kit/python.hpp"

#ifndef MF_NUMPY_IMPORT_TU
#define NO_IMPORT_ARRAY
#endif
#define PY_ARRAY_UNIQUE_SYMBOL marrowfin_numpy_api
#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#include <numpy/arrayobject.h>

namespace marrowfin::py {

// Imports numpy's C API; false with an exception set on failure. Called once,
// by module start-up, so that no call imports anything: a call that imported
// numpy would hold the import lock for as long as that takes, and a child
// forked meanwhile would wait for it forever.
bool import_numpy();

// True when start-up imported numpy's C API; else false with ImportError set.
bool ensure_numpy();

template <class T>
constexpr int numpy_type_of() {
  if constexpr (std::is_same_v<T, int16_t>)
    return NPY_INT16;
  else if constexpr (std::is_same_v<T, float>)
    return NPY_FLOAT32;
  else if constexpr (std::is_same_v<T, double>)
    return NPY_FLOAT64;
  else if constexpr (std::is_same_v<T, int32_t>)
    return NPY_INT32;
  else if constexpr (std::is_same_v<T, uint32_t>)
    return NPY_UINT32;
  else if constexpr (std::is_same_v<T, int64_t>)
    return NPY_INT64;
  else if constexpr (std::is_same_v<T, uint64_t>)
    return NPY_UINT64;
  else if constexpr (std::is_same_v<T, uint8_t>)
    return NPY_UINT8;
  else if constexpr (std::is_same_v<T, bool>)
    return NPY_BOOL;
  else
    static_assert(sizeof(T) == 0, "no numpy type for T");
}

// Wraps `data` (moved onto the heap) in a new 1-D, C-contiguous, writeable
// array whose base object owns the buffer. Returns nullptr with an exception
// set on failure.
PyObject* array_from_buffer(void* data, npy_intp length, int type_num, void (*free_fn)(void*), void* owner);

// Arrays of fewer elements than this are small, and are made by the means that
// suit small blocks: a short decoded signal is copied into an array numpy
// allocates (cheaper than handing its buffer over with an owning capsule), and
// a short signal among many is decoded into a block from malloc on the
// decoding thread and handed to its array afterwards (keeping the allocation
// off the thread that holds the interpreter lock). Larger ones are handed
// over without a copy, or decoded straight into an array made beforehand,
// whose memory the process reuses better.
inline constexpr size_t kSmallArrayBelow = 16384;

// A block from malloc, given back with free.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using MallocBuffer = std::unique_ptr<T[], FreeDeleter>;

// Wraps a block of `length` elements from malloc in a new 1-D, C-contiguous,
// writeable array whose base object frees it; takes the block in every case.
// One small base object per array: cheaper than numpy's own allocation when
// the block was made (and filled) on another thread beforehand.
PyObject* array_over_malloc(void* data, npy_intp length, int type_num);

template <class T>
PyObject* array_over_malloc(MallocBuffer<T>&& data, size_t length) {
  return array_over_malloc(data.release(), static_cast<npy_intp>(length), numpy_type_of<T>());
}

template <class T>
PyObject* numpy_array_from_vector(std::vector<T>&& values) {
  static_assert(!std::is_same_v<T, bool>, "use uint8_t storage for bool arrays");
  if (!ensure_numpy()) return nullptr;
  auto* owner = new std::vector<T>(std::move(values));
  return array_from_buffer(
      owner->data(), static_cast<npy_intp>(owner->size()), numpy_type_of<T>(),
      [](void* p) { delete static_cast<std::vector<T>*>(p); }, owner);
}

// A new 1-D, C-contiguous array of `length` elements owning its buffer, left
// uninitialised for the caller to fill through `data`. Returns nullptr with
// an exception set on failure.
template <class T>
PyObject* uninitialised_array(size_t length, T*& data) {
  if (!ensure_numpy()) return nullptr;
  npy_intp n = static_cast<npy_intp>(length);
  PyObject* array = PyArray_SimpleNew(1, &n, numpy_type_of<T>());
  if (!array) return nullptr;
  data = static_cast<T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
  return array;
}

// A bool array over one byte (0 or 1) per element.
PyObject* bytes_to_bool_array(std::vector<uint8_t>&& flags);

}  // namespace marrowfin::py
