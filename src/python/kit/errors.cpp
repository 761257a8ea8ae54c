#include "python/kit/errors.hpp"

#include <cstdio>
#include <cstdlib>

#include "python/kit/ref.hpp"

namespace marrowfin::py {

PyObject* pod5_error_type() {
  // Guarded by the interpreter lock.
  static PyObject* type = nullptr;
  if (!type) {
    type = PyErr_NewException("marrowfin.Pod5Error", PyExc_Exception, nullptr);
    if (!type) {
      std::fputs("Failed to initialize new exception type.\n", stderr);
      std::abort();
    }
  }
  return type;
}

PyObject* internal_failure_type() {
  // Guarded by the interpreter lock.
  static PyObject* type = nullptr;
  if (!type) {
    type = PyErr_NewException("marrowfin.PanicException", PyExc_BaseException, nullptr);
    if (!type) {
      std::fputs("Failed to initialize new exception type.\n", stderr);
      std::abort();
    }
  }
  return type;
}

PyObject* raise(PyObject* type, const std::string& message) {
  Ref text =
      Ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (text) PyErr_SetObject(type, text.get());
  return nullptr;
}

PyObject* pod5_error_to_pyerr(const Pod5Error& e) {
  if (auto* io = e.as<err::Io>()) return raise(PyExc_OSError, io->error.message());
  if (e.is<err::InvalidUuid>()) return raise(PyExc_ValueError, e.message());
  if (auto* nf = e.as<err::ReadNotFound>())
    return raise(PyExc_ValueError, "Read not found: " + nf->id.to_string());
  if (e.is<err::BatchIndexOutOfBounds>()) return raise(PyExc_IndexError, e.message());
  return raise(pod5_error_type(), e.message());
}

PyObject* error_to_value_error(const GeneralError& e) { return raise(PyExc_ValueError, e.message()); }

void add_param_note(const char* name) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (!type) return;
  PyErr_NormalizeException(&type, &value, &tb);
  if (value) {
    Ref note = Ref::steal(PyUnicode_FromFormat("while processing '%s'", name));
    Ref r;
    if (note) r = Ref::steal(PyObject_CallMethod(value, "add_note", "O", note.get()));
    if (!r) PyErr_Clear();  // keep the original exception whatever happens
  }
  PyErr_Restore(type, value, tb);
}

}  // namespace marrowfin::py
