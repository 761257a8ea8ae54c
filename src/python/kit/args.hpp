// Argument binding and per-parameter converters.
//
// Binding maps positional and keyword arguments onto a fixed parameter list
// with the interpreter's usual call errors. Each converter sets a Python
// exception and returns false on failure; `convert` then attaches the note
// "while processing '{name}'" naming the parameter.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "python/kit/errors.hpp"
#include "python/kit/ref.hpp"

namespace marrowfin::py {

struct ParamList {
  const char* function;       // name used in call errors, e.g. "ReadData()"
  const char* const* names;   // parameter names in order
  size_t count;
  size_t required;            // the first `required` parameters must be given
};

// Fills out[i] with a borrowed reference for each given parameter, nullptr
// for each omitted one. Returns false with TypeError set on a binding error.
bool bind_arguments(const ParamList& params, PyObject* args, PyObject* kwargs, PyObject** out);

template <size_t N>
struct Params {
  const char* function;
  std::array<const char*, N> names;
  size_t required;

  bool bind(PyObject* args, PyObject* kwargs, std::array<PyObject*, N>& out) const {
    out.fill(nullptr);
    ParamList list{function, names.data(), N, required};
    return bind_arguments(list, args, kwargs, out.data());
  }
};

// The type's name, as in "'int' object is not ...".
std::string type_name(PyObject* o);

// --- converters (no note attached) -----------------------------------------

bool to_str(PyObject* o, std::string& out);
bool to_bool(PyObject* o, bool& out);  // bool or numpy boolean scalar only
bool to_f32(PyObject* o, float& out);  // anything float() accepts, rounded to 32 bits
bool to_f64(PyObject* o, double& out);
bool to_u64(PyObject* o, uint64_t& out);  // integer index protocol, 0..2^64-1
bool to_i64(PyObject* o, int64_t& out);
// str, or os.PathLike returning str; encoded with the file-system encoding.
bool to_path(PyObject* o, std::string& out);
// Any sequence but a str; calls `item(obj)` for each element in order.
template <class F>
bool for_each_in_sequence(PyObject* o, F&& item);

template <class T>
bool to_uint(PyObject* o, T& out) {
  uint64_t v;
  if (!to_u64(o, v)) return false;
  if (v > std::numeric_limits<T>::max()) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  out = static_cast<T>(v);
  return true;
}

template <class T>
bool to_int(PyObject* o, T& out) {
  int64_t v;
  if (!to_i64(o, v)) return false;
  if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  out = static_cast<T>(v);
  return true;
}

// Runs a converter and, on failure, names the parameter in a note.
template <class F>
bool convert(const char* name, F&& conv) {
  if (conv()) return true;
  add_param_note(name);
  return false;
}

// A str given where a list is expected.
void raise_str_not_list();

template <class F>
bool for_each_in_sequence(PyObject* o, F&& item) {
  if (PyUnicode_Check(o)) {
    raise_str_not_list();
    return false;
  }
  if (!PySequence_Check(o)) {
    PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of 'Sequence'", type_name(o).c_str());
    return false;
  }
  Ref iter = Ref::steal(PyObject_GetIter(o));
  if (!iter) return false;
  while (Ref element = Ref::steal(PyIter_Next(iter.get()))) {
    if (!item(element.get())) return false;
  }
  return !PyErr_Occurred();
}

// Reserve hint for a sequence; 0 when its length cannot be had.
size_t sequence_length_hint(PyObject* o);

}  // namespace marrowfin::py
