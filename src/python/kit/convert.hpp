// C++ values made into new Python objects: texts, record fields, results
// (their error raised), and lists built item by item.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "core/util/read_id.hpp"
#include "core/util/result.hpp"
#include "core/util/utf8.hpp"
#include "python/kit/errors.hpp"
#include "python/kit/python.hpp"
#include "python/kit/ref.hpp"

namespace marrowfin::py {

// A str from UTF-8 text (invalid sequences replaced by U+FFFD).
inline PyObject* str_from(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// A str holding the read id's 36-character text form.
inline PyObject* str_from(const ReadId& id) {
  char text[36];
  id.write_text(text);
  return PyUnicode_FromStringAndSize(text, 36);
}

// Path bytes shown as text: UTF-8 with invalid sequences replaced.
inline PyObject* path_text(std::string_view bytes) { return str_from(utf8::replace_invalid(bytes)); }

// A new list of `n` items, item i made by `make(i)` (a new reference, or
// nullptr with an exception set); nullptr with that exception when one fails.
template <class Make>
PyObject* new_list(size_t n, Make&& make) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!list) return nullptr;
  for (size_t i = 0; i < n; ++i) {
    PyObject* item = make(i);
    if (!item) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // in range: cannot fail
  }
  return list.release();
}

// A new list with one item per element of `items`, made by `make(element)`.
template <class Items, class Make>
PyObject* list_of(const Items& items, Make&& make) {
  return new_list(items.size(), [&](size_t i) { return make(items[i]); });
}

// A new list of read-id texts, in order.
inline PyObject* read_id_list(const std::vector<ReadId>& ids) {
  return list_of(ids, [](const ReadId& id) { return str_from(id); });
}

// New Python values for record fields; nullptr with an exception set on
// failure.
template <class T>
PyObject* to_py(const T& v) {
  if constexpr (std::is_same_v<T, bool>)
    return PyBool_FromLong(v);
  else if constexpr (std::is_floating_point_v<T>)
    return PyFloat_FromDouble(static_cast<double>(v));
  else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>)
    return PyLong_FromLongLong(v);
  else if constexpr (std::is_integral_v<T>)
    return PyLong_FromUnsignedLongLong(v);
  else if constexpr (std::is_convertible_v<const T&, std::string_view>)
    return str_from(std::string_view(v));
  else
    static_assert(sizeof(T) == 0, "no Python value for T");
}

// A new list of ints.
PyObject* to_py(const std::vector<uint64_t>& values);
// A new dict of str to str.
PyObject* to_py(const std::unordered_map<std::string, std::string>& map);

// A result's value as a Python value (None for a Status), or its error
// raised: the "result or raise" of the getters and methods.
template <class T>
PyObject* to_py(const Result<T>& result) {
  if (!result) return pod5_error_to_pyerr(result.error());
  if constexpr (std::is_void_v<T>)
    Py_RETURN_NONE;
  else
    return to_py(*result);
}

}  // namespace marrowfin::py
