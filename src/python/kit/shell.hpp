// The one shell of every class whose instances own a core value: the
// instance layout, the class built once and cached, the instance made with
// its value moved in and released with it, the use guard around each call,
// and the slots that recur (__len__ from a count, __iter__ of an iterator,
// the context-manager pair).
#pragma once

#include <array>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "core/util/result.hpp"
#include "python/kit/args.hpp"
#include "python/kit/convert.hpp"
#include "python/kit/entry.hpp"
#include "python/kit/errors.hpp"
#include "python/kit/python.hpp"
#include "python/kit/use.hpp"

namespace marrowfin::py {

enum class Sharing {
  Frozen,   // immutable from Python: no use state, calls take no guard
  Guarded,  // every call takes shared or exclusive use of the instance
};

// The layout of an instance: the object header, the use state when guarded,
// then the value.
template <class T, Sharing S>
struct Instance {
  PyObject ob_base;
  UseState use;
  T value;
};
template <class T>
struct Instance<T, Sharing::Frozen> {
  PyObject ob_base;
  T value;
};

// The class whose instances hold a T; one class per value type. Classes are
// named "marrowfin.X" (so they report the module marrowfin) and have no
// Py_TPFLAGS_BASETYPE (no subclassing) and no instance dict.
template <class T, Sharing S = Sharing::Guarded>
class Shell {
 public:
  using Object = Instance<T, S>;
  static_assert(std::is_nothrow_move_constructible_v<T>);

  // The PyType_Spec of the class, its basic size the instance's. Every class
  // is immutable: were `__new__` replaceable from Python, it could make an
  // instance whose value was never built.
  static PyType_Spec type_spec(const char* qualified_name, unsigned flags, PyType_Slot* slots) {
    const auto immutable = static_cast<unsigned>(flags | Py_TPFLAGS_IMMUTABLETYPE);
    return {qualified_name, static_cast<int>(sizeof(Object)), 0, immutable, slots};
  }

  // The class, built from `slots_and_name` on the first call and kept for
  // the process (guarded by the interpreter lock); nullptr with an exception
  // set when it cannot be built.
  static PyTypeObject* type(PyType_Spec& slots_and_name) {
    if (!type_) type_ = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&slots_and_name));
    return type_;
  }

  static T& value(PyObject* self) { return reinterpret_cast<Object*>(self)->value; }

  // The value of `o` when it is an instance of the class, else nullptr. With
  // no subclasses the exact type decides, and before the class is built no
  // instance exists.
  static T* value_of(PyObject* o) {
    if (!type_ || !o || Py_TYPE(o) != type_) return nullptr;
    return &value(o);
  }

  // A new instance of `type` holding `v` (moved in), or nullptr with the
  // interpreter's error set; `v` is left as it was when that fails.
  static PyObject* wrap(PyTypeObject* type, T&& v) {
    if (!type) return nullptr;
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (!self) return nullptr;
    auto* o = reinterpret_cast<Object*>(self);
    if constexpr (S == Sharing::Guarded) new (&o->use) UseState();
    new (&o->value) T(std::move(v));
    return self;
  }

  // tp_dealloc: destroys the value, frees the memory and drops the
  // instance's reference to its heap type.
  static void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    value(self).~T();
    reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
    Py_DECREF(reinterpret_cast<PyObject*>(type));
  }

  // A getter of a frozen instance: the value's `Member` as a Python value.
  template <auto Member>
  static PyObject* field(PyObject* self, void*)
    requires(S == Sharing::Frozen)
  {
    return to_py(value(self).*Member);
  }

  static UseState& use(PyObject* self)
    requires(S == Sharing::Guarded)
  {
    return reinterpret_cast<Object*>(self)->use;
  }

  // True while any call holds the instance.
  static bool in_use(PyObject* self)
    requires(S == Sharing::Guarded)
  {
    return use(self).claims() != 0;
  }

  // Runs `body(value)` with shared use of the instance; nullptr with
  // RuntimeError while another call holds it exclusively.
  template <class F>
  static PyObject* with_shared(PyObject* self, F&& body)
    requires(S == Sharing::Guarded)
  {
    return with_use<SharedUse>(self, std::forward<F>(body));
  }

  // Runs `body(value)` with exclusive use of the instance; nullptr with
  // RuntimeError while any other call holds it.
  template <class F>
  static PyObject* with_exclusive(PyObject* self, F&& body)
    requires(S == Sharing::Guarded)
  {
    return with_use<ExclusiveUse>(self, std::forward<F>(body));
  }

  // __len__: `count(value)` (a Result<uint64_t>) as a Py_ssize_t.
  template <class Count>
  static Py_ssize_t len(PyObject* self, Count&& count)
    requires(S == Sharing::Guarded)
  {
    SharedUse guard(use(self));
    if (!guard.acquire()) return -1;
    Result<uint64_t> n = count(value(self));
    if (!n) {
      pod5_error_to_pyerr(n.error());
      return -1;
    }
    if (*n > static_cast<uint64_t>(PY_SSIZE_T_MAX)) {
      raise(PyExc_OverflowError, fmt::format("the read count {} does not fit in a Python length", *n));
      return -1;
    }
    return static_cast<Py_ssize_t>(*n);
  }

  // __enter__: `prepare(value)` under shared use, then the instance itself.
  template <class Prepare>
  static PyObject* enter(PyObject* self, Prepare&& prepare)
    requires(S == Sharing::Guarded)
  {
    return with_shared(self, [&](T& v) -> PyObject* {
      prepare(v);
      Py_INCREF(self);
      return self;
    });
  }

  // __exit__(exc_type, exc_val, exc_tb): never suppresses the exception.
  static PyObject* exit(PyObject* self, PyObject* args, PyObject* kwargs)
    requires(S == Sharing::Guarded)
  {
    static const Params<3> params{"__exit__()", {"exc_type", "exc_val", "exc_tb"}, 3};
    BoundArgs<3> a;
    if (!params.bind(args, kwargs, a)) return nullptr;
    return with_shared(self, [](T&) { Py_RETURN_FALSE; });
  }

  // __iter__ of an iterator: the instance itself, under shared use.
  static PyObject* iter_self(PyObject* self)
    requires(S == Sharing::Guarded)
  {
    return enter(self, [](T&) {});
  }

 private:
  template <class Guard, class F>
  static PyObject* with_use(PyObject* self, F&& body) {
    Guard guard(use(self));
    if (!guard.acquire()) return nullptr;
    return body(value(self));
  }

  static inline PyTypeObject* type_ = nullptr;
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

// The read-only getset entry of a frozen class's field, named as its member:
// `ShellType` is the class's Shell, `Value` its value type.
#define MF_FIELD_GETTER(ShellType, Value, name) \
  { #name, MF_GETTER(ShellType::field<&Value::name>), nullptr, nullptr, nullptr }

// The __enter__ / __exit__ entries of a method table: `enter_fn` is the
// class's __enter__, `ShellType` its Shell.
#define MF_CONTEXT_MANAGER_METHODS(ShellType, enter_fn)                                    \
  {"__enter__", MF_NOARGS(enter_fn), METH_NOARGS, "__enter__($self)\n--\n\n"},             \
  {                                                                                        \
    "__exit__", MF_VARARGS(ShellType::exit), METH_VARARGS | METH_KEYWORDS,                 \
        "__exit__($self, exc_type, exc_val, exc_tb)\n--\n\n"                               \
  }
