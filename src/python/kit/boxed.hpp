// Instances of heap types that hold one C++ value, and Python values made
// from C++ ones.
#pragma once

#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "python/kit/convert.hpp"
#include "python/kit/python.hpp"

namespace marrowfin::py {

// The layout of an instance: the object header, then the value.
template <class T>
struct Boxed {
  PyObject ob_base;
  T value;
};

template <class T>
T& unbox(PyObject* self) {
  return reinterpret_cast<Boxed<T>*>(self)->value;
}

// A new instance of `type` holding `value` (moved in), or nullptr with the
// interpreter's error set; `value` is left as it was when allocation fails.
template <class T>
PyObject* new_boxed(PyTypeObject* type, T&& value) {
  if (!type) return nullptr;
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (!self) return nullptr;
  static_assert(std::is_nothrow_move_constructible_v<T>);
  new (&unbox<T>(self)) T(std::move(value));
  return self;
}

// tp_dealloc of such a type: destroys the value, frees the memory and drops
// the instance's reference to its heap type.
template <class T>
void dealloc_boxed(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  unbox<T>(self).~T();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(reinterpret_cast<PyObject*>(type));
}

// New Python values for record fields; nullptr with an exception set on failure.
template <class T>
PyObject* py_value(const T& v) {
  if constexpr (std::is_same_v<T, bool>)
    return PyBool_FromLong(v);
  else if constexpr (std::is_floating_point_v<T>)
    return PyFloat_FromDouble(static_cast<double>(v));
  else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>)
    return PyLong_FromLongLong(v);
  else if constexpr (std::is_integral_v<T>)
    return PyLong_FromUnsignedLongLong(v);
  else if constexpr (std::is_same_v<T, std::string>)
    return str_from(v);
  else
    static_assert(sizeof(T) == 0, "no Python value for T");
}

// A new list of ints.
PyObject* py_value(const std::vector<uint64_t>& values);
// A new dict of str to str.
PyObject* py_value(const std::unordered_map<std::string, std::string>& map);

}  // namespace marrowfin::py
