#include "python/kit/errors.hpp"

#include <cstdio>
#include <cstdlib>

#include "python/kit/convert.hpp"
#include "python/kit/ref.hpp"

namespace marrowfin::py {

namespace {

// An exception class the module cannot do without: failing to make it stops
// the process.
PyObject* new_exception_type(const char* qualified_name, PyObject* base, const char* failure) {
  PyObject* type = PyErr_NewException(qualified_name, base, nullptr);
  if (!type) {
    std::fputs(failure, stderr);
    std::fputc('\n', stderr);
    std::abort();
  }
  return type;
}

}  // namespace

PyObject* pod5_error_type() {
  // Guarded by the interpreter lock.
  static PyObject* type = nullptr;
  if (!type)
    type = new_exception_type("marrowfin.Pod5Error", PyExc_Exception,
                              "cannot create the Pod5Error exception type");
  return type;
}

PyObject* internal_failure_type() {
  // Guarded by the interpreter lock.
  static PyObject* type = nullptr;
  if (!type)
    type = new_exception_type("marrowfin.InternalFailure", PyExc_BaseException,
                              "cannot create the InternalFailure exception type");
  return type;
}

PyObject* raise(PyObject* type, const std::string& message) {
  Ref text =
      Ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (text) PyErr_SetObject(type, text.get());
  return nullptr;
}

namespace {

// OSError(errno, text[, filename]): Python picks the subclass that the
// errno stands for (FileNotFoundError, PermissionError, BlockingIOError, ...).
PyObject* raise_os(int code, const std::string& text, const std::string* filename) {
  Ref told = Ref::steal(str_from(text));
  if (!told) return nullptr;
  Ref name;
  if (filename) {
    name = Ref::steal(path_text(*filename));
    if (!name) return nullptr;
  }
  Ref error = Ref::steal(name ? PyObject_CallFunction(PyExc_OSError, "iOO", code, told.get(), name.get())
                              : PyObject_CallFunction(PyExc_OSError, "iO", code, told.get()));
  if (error) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
  return nullptr;
}

// With the system's description as strerror, as Python raises it.
PyObject* raise_os_error(const IoError& e) {
  return raise_os(e.os_code, e.description(), e.names_file() ? &e.path : nullptr);
}

}  // namespace

PyObject* io_error_to_pyerr(const IoError& e) {
  // An operating-system error told in the library's own words keeps that
  // text unless the file is known: then it is raised as Python raises it.
  if (e.is_os_error() && (e.text.empty() || e.names_file())) return raise_os_error(e);
  return raise(PyExc_OSError, e.message());
}

PyObject* pod5_error_to_pyerr(const Pod5Error& e) {
  if (auto* io = e.as<err::Io>()) return io_error_to_pyerr(io->error);
  if (auto* thread = e.as<err::ThreadNotStarted>()) return raise_os(thread->os_code, e.message(), nullptr);
  if (e.is<err::InvalidUuid>() || e.is<err::InvalidArgument>()) return raise(PyExc_ValueError, e.message());
  if (auto* nf = e.as<err::ReadNotFound>())
    return raise(PyExc_ValueError, "Read not found: " + nf->id.to_string());
  if (e.is<err::BatchIndexOutOfBounds>()) return raise(PyExc_IndexError, e.message());
  return raise(pod5_error_type(), e.message());
}

PyObject* error_to_value_error(const GeneralError& e) { return raise(PyExc_ValueError, e.message()); }

PyObject* file_error_to_pyerr(const GeneralError& e) {
  if (const IoError* io = e.file_os_error()) return raise_os_error(*io);
  return error_to_value_error(e);
}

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
