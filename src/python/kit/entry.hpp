// Entry points: no C++ exception ever crosses into the interpreter, except
// the forced unwind of a thread that the interpreter ends (lock_lost.hpp),
// which must pass through every frame, so no entry point is noexcept.
#pragma once

#include <exception>
#include <new>

#include "core/util/internal_failure.hpp"
#include "python/kit/errors.hpp"
#include "python/kit/lock_lost.hpp"
#include "python/kit/python.hpp"

namespace marrowfin::py {

inline void set_from_current_exception() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const InternalFailure& e) {
    PyErr_SetString(internal_failure_type(), e.what());
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_SystemError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown internal error");
  }
}

// Wraps an implementation so that any C++ exception becomes a Python error;
// a forced unwind goes on.
template <auto Impl, class R, class... A>
R guarded(A... a) {
  try {
    return Impl(a...);
  } catch (...) {
    rethrow_if_forced_unwind();
    set_from_current_exception();
    if constexpr (std::is_pointer_v<R>)
      return nullptr;
    else
      return static_cast<R>(-1);
  }
}

}  // namespace marrowfin::py

// Slot and method helpers for the common signatures.
// (The cast goes through void(*)() because a METH_KEYWORDS function has
// another signature than PyCFunction.)
#define MF_VARARGS(fn)                                                                            \
  reinterpret_cast<PyCFunction>(                                                                  \
      reinterpret_cast<void (*)()>(+[](PyObject* s, PyObject* a, PyObject* k) -> PyObject* {      \
        return ::marrowfin::py::guarded<fn, PyObject*, PyObject*, PyObject*, PyObject*>(s, a, k); \
      }))
#define MF_NOARGS(fn)                                                           \
  reinterpret_cast<PyCFunction>(+[](PyObject* s, PyObject* a) -> PyObject* {    \
    return ::marrowfin::py::guarded<fn, PyObject*, PyObject*, PyObject*>(s, a); \
  })
#define MF_GETTER(fn)                                                       \
  +[](PyObject* s, void* c) -> PyObject* {                                  \
    return ::marrowfin::py::guarded<fn, PyObject*, PyObject*, void*>(s, c); \
  }

// Type slots whose implementation may not throw across the boundary.
#define MF_SLOT_NEW(fn)                                                                           \
  reinterpret_cast<void*>(+[](PyTypeObject* t, PyObject* a, PyObject* k) -> PyObject* {           \
    return ::marrowfin::py::guarded<fn, PyObject*, PyTypeObject*, PyObject*, PyObject*>(t, a, k); \
  })
#define MF_SLOT_UNARY(fn)                                         \
  reinterpret_cast<void*>(+[](PyObject* s) -> PyObject* {         \
    return ::marrowfin::py::guarded<fn, PyObject*, PyObject*>(s); \
  })
#define MF_SLOT_LEN(fn)                                            \
  reinterpret_cast<void*>(+[](PyObject* s) -> Py_ssize_t {         \
    return ::marrowfin::py::guarded<fn, Py_ssize_t, PyObject*>(s); \
  })
