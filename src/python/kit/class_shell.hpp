// The scaffolding every class over one shared core object repeats: the
// instance's allocation and release, the shared-use guard around each call,
// __len__ from a count, the context-manager pair and the slot table.
//
// `Object` is a struct `{ PyObject_HEAD UseState use; ...fields }`.
#pragma once

#include <array>
#include <cstdint>
#include <new>

#include "core/util/result.hpp"
#include "python/kit/args.hpp"
#include "python/kit/entry.hpp"
#include "python/kit/errors.hpp"
#include "python/kit/python.hpp"
#include "python/kit/types.hpp"

namespace marrowfin::py {

template <class Object>
struct ClassShell {
  static Object& of(PyObject* self) { return *reinterpret_cast<Object*>(self); }

  // `o`'s record when it is an instance of `type`, else nullptr.
  static Object* instance_of(PyObject* o, PyTypeObject* type) {
    if (!type || !PyObject_TypeCheck(o, type)) return nullptr;
    return reinterpret_cast<Object*>(o);
  }

  // A new instance of `type` with its use state constructed, or nullptr with
  // an exception set; the caller constructs the other fields.
  static Object* allocate(PyTypeObject* type) {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (!self) return nullptr;
    new (&of(self).use) UseState();
    return &of(self);
  }

  // tp_dealloc: `destroy_fields(object)` ends the fields' lives, then the
  // instance is freed and its heap type released.
  template <class Destroy>
  static void release(PyObject* self, Destroy&& destroy_fields) {
    PyTypeObject* type = Py_TYPE(self);
    destroy_fields(of(self));
    reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
    Py_DECREF(reinterpret_cast<PyObject*>(type));
  }

  // Runs `body(object)` with shared use of the object; nullptr with
  // RuntimeError while another call holds it exclusively.
  template <class F>
  static PyObject* with_shared(PyObject* self, F&& body) {
    SharedUse use(of(self).use);
    if (!use.acquire()) return nullptr;
    return body(of(self));
  }

  // __len__: `count(object)` (a Result<uint64_t>) as a Py_ssize_t.
  template <class Count>
  static Py_ssize_t len(PyObject* self, Count&& count) {
    SharedUse use(of(self).use);
    if (!use.acquire()) return -1;
    Result<uint64_t> n = count(of(self));
    if (!n) {
      pod5_error_to_pyerr(n.error());
      return -1;
    }
    if (*n > static_cast<uint64_t>(PY_SSIZE_T_MAX)) {
      PyErr_SetNone(PyExc_OverflowError);
      return -1;
    }
    return static_cast<Py_ssize_t>(*n);
  }

  // __enter__: `prepare(object)` under shared use, then the object itself.
  template <class Prepare>
  static PyObject* enter(PyObject* self, Prepare&& prepare) {
    return with_shared(self, [&](Object& o) -> PyObject* {
      prepare(o);
      Py_INCREF(self);
      return self;
    });
  }

  // __exit__(exc_type, exc_val, exc_tb): never suppresses the exception.
  static PyObject* exit(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const Params<3> params{"__exit__()", {"exc_type", "exc_val", "exc_tb"}, 3};
    std::array<PyObject*, 3> a;
    if (!params.bind(args, kwargs, a)) return nullptr;
    return with_shared(self, [](Object&) { Py_RETURN_FALSE; });
  }
};

// The slot table of a sized, iterable class with getters and methods.
struct ClassSlots {
  void* new_fn;
  void* dealloc;
  void* repr;
  void* len;
  void* iter;
  PyGetSetDef* getset;
  PyMethodDef* methods;
  const char* doc;

  std::array<PyType_Slot, 9> table() const {
    return {{
        {Py_tp_new, new_fn},
        {Py_tp_dealloc, dealloc},
        {Py_tp_repr, repr},
        {Py_mp_length, len},
        {Py_tp_iter, iter},
        {Py_tp_getset, getset},
        {Py_tp_methods, methods},
        {Py_tp_doc, const_cast<char*>(doc)},
        {0, nullptr},
    }};
  }
};

}  // namespace marrowfin::py

// The __enter__ / __exit__ entries of a method table: `enter_fn` is the
// class's __enter__, `Shell` its ClassShell.
#define MF_CONTEXT_MANAGER_METHODS(Shell, enter_fn)                                        \
  {"__enter__", MF_NOARGS(enter_fn), METH_NOARGS, "__enter__($self)\n--\n\n"},             \
  {                                                                                        \
    "__exit__", MF_VARARGS(Shell::exit), METH_VARARGS | METH_KEYWORDS,                     \
        "__exit__($self, exc_type, exc_val, exc_tb)\n--\n\n"                               \
  }
