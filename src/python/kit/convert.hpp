// Small conversions from C++ values to new Python objects.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/util/read_id.hpp"
#include "core/util/utf8.hpp"
#include "python/kit/python.hpp"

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

// A new list of read-id texts, in order.
inline PyObject* read_id_list(const std::vector<ReadId>& ids) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(ids.size()));
  if (!list) return nullptr;
  for (size_t i = 0; i < ids.size(); ++i) {
    PyObject* text = str_from(ids[i]);
    if (!text) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), text);
  }
  return list;
}

// Path bytes shown as text: UTF-8 with invalid sequences replaced.
inline PyObject* path_text(std::string_view bytes) { return str_from(utf8::replace_invalid(bytes)); }

}  // namespace marrowfin::py
