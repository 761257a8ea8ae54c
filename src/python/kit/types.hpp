// Heap types built from PyType_Spec, and the shared/exclusive use guard.
#pragma once

#include "python/kit/errors.hpp"
#include "python/kit/python.hpp"

namespace marrowfin::py {

// Builds a type once per process (guarded by the interpreter lock). Specs
// name their types "builtins.X", carry no Py_TPFLAGS_BASETYPE (no
// subclassing) and no instance dict.
inline PyTypeObject* make_type(PyTypeObject*& cache, PyType_Spec& spec) {
  if (!cache) cache = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  return cache;
}

// Use state of an object: a count of shared users, or -1 while one call
// holds it exclusively. Only touched with the interpreter lock held.
struct UseState {
  int state = 0;
};

class SharedUse {
 public:
  explicit SharedUse(UseState& s) : s_(s) {}
  // Returns false with RuntimeError "object is being changed by another call"
  // set.
  bool acquire() {
    if (s_.state < 0) {
      PyErr_SetString(PyExc_RuntimeError, "object is being changed by another call");
      return false;
    }
    ++s_.state;
    held_ = true;
    return true;
  }
  ~SharedUse() {
    if (held_) --s_.state;
  }

 private:
  UseState& s_;
  bool held_ = false;
};

class ExclusiveUse {
 public:
  explicit ExclusiveUse(UseState& s) : s_(s) {}
  // Returns false with RuntimeError "object is in use by another call" set.
  bool acquire() {
    if (s_.state != 0) {
      PyErr_SetString(PyExc_RuntimeError, "object is in use by another call");
      return false;
    }
    s_.state = -1;
    held_ = true;
    return true;
  }
  ~ExclusiveUse() {
    if (held_) s_.state = 0;
  }

 private:
  UseState& s_;
  bool held_ = false;
};

}  // namespace marrowfin::py
