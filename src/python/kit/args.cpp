/*
 * Turns the arguments of a Python call into C++ values in two stages. Binding places positional
 * and keyword values into one slot per parameter, and the converters then check and copy a slot's
 * value. Integers pass through the index protocol and paths through the file-system path protocol,
 * so objects that implement these work as well as the built-in types. The length hint lets list
 * conversions reserve memory without trusting what an object claims about its size.
 */
#include "python/kit/args.hpp"

#include <algorithm>
#include <cstring>

namespace marrowfin::py {

// Serves error messages, so it leaves no exception of its own behind: a failed lookup is cleared
// and gives "object". The returned string is a copy, made before `name` releases the str that owns
// the text.
std::string type_name(PyObject* o) {
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(o)));
  if (!name) {
    PyErr_Clear();
    return "object";
  }
  const char* s = PyUnicode_AsUTF8AndSize(name.get(), nullptr);
  if (!s) {
    PyErr_Clear();
    return "object";
  }
  return s;
}

namespace {

// bind_arguments with borrowed references.
bool bind_borrowed(const ParamList& p, PyObject* args, PyObject* kwargs, PyObject** out) {
  Py_ssize_t npos = args ? PyTuple_Size(args) : 0;
  if (npos < 0) return false;
  if (static_cast<size_t>(npos) > p.positional) {
    // The word "positional" appears only when some parameters are keyword-only. With positional 1,
    // count 2 and two values given, the text reads "takes at most 1 positional argument (2
    // given)".
    PyErr_Format(PyExc_TypeError, "%s takes at most %zu %sargument%s (%zd given)", p.function, p.positional,
                 p.positional == p.count ? "" : "positional ", p.positional == 1 ? "" : "s", npos);
    return false;
  }
  for (Py_ssize_t i = 0; i < npos; ++i) out[i] = PyTuple_GetItem(args, i);
  if (kwargs) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      // A key that is no str, or a str that UTF-8 cannot encode (a lone surrogate), gives nullptr;
      // both end in the same TypeError.
      const char* k = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, nullptr) : nullptr;
      if (!k) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "%s keywords must be strings", p.function);
        return false;
      }
      // p.count is one past the last slot and stands for "no such name".
      size_t idx = p.count;
      for (size_t i = 0; i < p.count; ++i)
        if (std::strcmp(p.names[i], k) == 0) idx = i;
      if (idx == p.count) {
        PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%s'", p.function, k);
        return false;
      }
      // A filled slot means the parameter was already given, such as by position. This relies on
      // `out` being all nullptr on entry.
      if (out[idx]) {
        PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", p.function, k);
        return false;
      }
      out[idx] = value;
    }
  }
  for (size_t i = 0; i < p.required; ++i) {
    if (!out[i]) {
      PyErr_Format(PyExc_TypeError, "%s missing required argument '%s' (pos %zu)", p.function, p.names[i],
                   i + 1);
      return false;
    }
  }
  return true;
}

}  // namespace

// References are taken only after the whole binding succeeds, so the failure path can reset the
// slots without releasing anything.
bool bind_arguments(const ParamList& p, PyObject* args, PyObject* kwargs, PyObject** out) {
  // Binding runs no Python code: every value is still alive here.
  if (!bind_borrowed(p, args, kwargs, out)) {
    std::fill(out, out + p.count, nullptr);
    return false;
  }
  for (size_t i = 0; i < p.count; ++i) Py_XINCREF(out[i]);
  return true;
}

bool to_str_view(PyObject* o, std::string_view& out) {
  if (!PyUnicode_Check(o)) {
    PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of 'str'", type_name(o).c_str());
    return false;
  }
  Py_ssize_t n = 0;
  // Passing the length keeps text after an embedded NUL character. A lone surrogate fails here
  // with the encoder's exception.
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (!s) return false;
  out = std::string_view(s, static_cast<size_t>(n));
  return true;
}

bool to_str(PyObject* o, std::string& out) {
  std::string_view text;
  if (!to_str_view(o, text)) return false;
  out.assign(text);
  return true;
}

namespace {

// Recognises the numpy scalar by its type's module and name, so numpy need not be imported. Lookup
// errors are cleared because the caller raises its own TypeError.
bool is_numpy_bool(PyObject* o) {
  PyTypeObject* t = Py_TYPE(o);
  Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(t), "__module__"));
  if (!module) {
    PyErr_Clear();
    return false;
  }
  if (!PyUnicode_Check(module.get()) || PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0)
    return false;
  std::string name = type_name(o);  // "bool" (numpy 2) or "bool_"
  return name == "bool" || name == "bool_";
}

}  // namespace

bool to_bool(PyObject* o, bool& out) {
  if (PyBool_Check(o) || is_numpy_bool(o)) {
    int t = PyObject_IsTrue(o);
    if (t < 0) return false;
    out = t != 0;
    return true;
  }
  PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of 'bool'", type_name(o).c_str());
  return false;
}

bool to_f64(PyObject* o, double& out) {
  double v = PyFloat_AsDouble(o);
  // -1.0 is both a valid result and the error marker; only a pending exception tells them apart.
  // The integer converters below do the same with -1.
  if (v == -1.0 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool to_f32(PyObject* o, float& out) {
  double v;
  if (!to_f64(o, v)) return false;
  out = static_cast<float>(v);  // round to nearest; out of range -> infinity
  return true;
}

bool to_u64(PyObject* o, uint64_t& out) {
  // The index protocol refuses floats, even 1.0, while True passes as 1. Negative values then fail
  // in the unsigned conversion with OverflowError.
  Ref idx = Ref::steal(PyNumber_Index(o));
  if (!idx) return false;
  unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool to_i64(PyObject* o, int64_t& out) {
  Ref idx = Ref::steal(PyNumber_Index(o));
  if (!idx) return false;
  long long v = PyLong_AsLongLong(idx.get());
  if (v == -1 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool to_ranged_int(PyObject* o, long long min, long long max, long long& out) {
  Ref idx = Ref::steal(PyNumber_Index(o));
  if (!idx) return false;
  int overflow = 0;
  // Reports a value too large for long long through a flag instead of an exception, so it gets the
  // same message as a smaller misfit. For the range 0..255, 256 fails the comparison and 2**70
  // sets `overflow`.
  long long v = PyLong_AsLongLongAndOverflow(idx.get(), &overflow);
  if (v == -1 && !overflow && PyErr_Occurred()) return false;
  if (overflow || v < min || v > max) {
    raise_integer_out_of_range();
    return false;
  }
  out = v;
  return true;
}

bool to_u64_list(PyObject* o, std::vector<uint64_t>& out) {
  out.clear();
  if (o == Py_None) return true;
  // A str or a non-sequence skips the reservation and gets its TypeError from the walk below. On a
  // bad item, `out` keeps the items converted before it.
  if (!PyUnicode_Check(o) && PySequence_Check(o) && !reserve_for_sequence(out, o)) return false;
  return for_each_in_sequence(o, [&](PyObject* item) {
    uint64_t v;
    if (!to_u64(item, v)) return false;
    out.push_back(v);
    return true;
  });
}

bool to_str_map(PyObject* o, std::unordered_map<std::string, std::string>& out) {
  out.clear();
  if (o == Py_None) return true;
  if (!PyDict_Check(o)) {
    PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of 'dict'", type_name(o).c_str());
    return false;
  }
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  // PyDict_Next lends its references and needs a dict that does not change during the walk;
  // converting str objects runs no Python code that could change it.
  while (PyDict_Next(o, &pos, &key, &value)) {
    std::string k, v;
    if (!to_str(key, k) || !to_str(value, v)) return false;
    out.insert_or_assign(std::move(k), std::move(v));
  }
  return true;
}

namespace {

// The system reads a path up to its first NUL byte: a path holding one would
// name another file. Refused as Python's own open() refuses it.
bool refuse_embedded_nul(const std::string& path) {
  if (path.find('\0') == std::string::npos) return true;
  PyErr_SetString(PyExc_ValueError, "embedded null byte");
  return false;
}

}  // namespace

bool to_path(PyObject* o, std::string& out) {
  Ref fs = Ref::steal(PyOS_FSPath(o));
  if (!fs) return false;
  // PyOS_FSPath also lets bytes through, which this converter refuses.
  if (!PyUnicode_Check(fs.get())) {
    PyErr_Format(PyExc_TypeError, "expected str or os.PathLike returning str, not %s",
                 type_name(fs.get()).c_str());
    return false;
  }
  Ref encoded = Ref::steal(PyUnicode_EncodeFSDefault(fs.get()));
  if (!encoded) return false;
  char* data = nullptr;
  Py_ssize_t n = 0;
  // Given a length pointer, this call accepts NUL bytes instead of raising, so the check at the
  // end has to find them.
  if (PyBytes_AsStringAndSize(encoded.get(), &data, &n) < 0) return false;
  out.assign(data, static_cast<size_t>(n));
  return refuse_embedded_nul(out);
}

bool to_path_or_bytes(PyObject* o, std::string& out) {
  Ref fs = Ref::steal(PyOS_FSPath(o));
  if (!fs) return false;
  // `fs` is already a plain path here, so the second PyOS_FSPath call inside to_path returns it
  // unchanged.
  if (PyUnicode_Check(fs.get())) return to_path(fs.get(), out);
  char* data = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(fs.get(), &data, &n) < 0) return false;
  out.assign(data, static_cast<size_t>(n));
  return refuse_embedded_nul(out);
}

void raise_integer_out_of_range() { PyErr_SetString(PyExc_OverflowError, "integer out of range"); }

void raise_str_not_list() { PyErr_SetString(PyExc_TypeError, "a str cannot be taken as a list of items"); }

bool sequence_length_hint(PyObject* o, size_t item_size, size_t& out) {
  out = 0;
  // Exact types only: a subclass may override __len__, so its answer is treated as a claim and
  // capped below.
  if (PyList_CheckExact(o)) {
    out = static_cast<size_t>(PyList_Size(o));
    return true;
  }
  if (PyTuple_CheckExact(o)) {
    out = static_cast<size_t>(PyTuple_Size(o));
    return true;
  }
  Py_ssize_t n = PySequence_Size(o);
  if (n < 0) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
    PyErr_Clear();
    return true;
  }
  // For 8-byte items the cap is 8388608 / 8 = 1048576, so a claimed 2**60 reserves room for
  // 1048576 items. It limits only the reservation, as a longer sequence still grows the vector.
  // The max() avoids dividing by a zero item size.
  out = std::min(static_cast<size_t>(n), kMaxReserveFromClaim / std::max<size_t>(item_size, 1));
  return true;
}

}  // namespace marrowfin::py
