// Module start-up: the exported init function and the exec step that fills
// the module. Every name added is also appended to __all__, in order.
#include "core/classify/anchor.hpp"
#include "core/classify/read_coordinates.hpp"
#include "core/pod5/settings.hpp"
#include "core/version.hpp"
#include "python/kit/convert.hpp"
#include "python/kit/errors.hpp"
#include "python/kit/lock_lost.hpp"
#include "python/kit/numpy.hpp"
#include "python/kit/ref.hpp"
#include "python/module_items.hpp"
#include "python/writer/at_exit.hpp"

namespace marrowfin::py {
namespace {

// Adds `value` (a new reference, consumed) under `name` and lists it in __all__.
bool add(PyObject* module, const char* name, PyObject* value) {
  // Takes ownership before anything can fail, so `value` is released on every path. A null `value`
  // means that its maker failed, and that exception is left set; callers can thus pass a
  // constructor's result unchecked.
  Ref owned = Ref::steal(value);
  if (!owned) return false;
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // The first call finds no __all__: the AttributeError is cleared and an empty list is attached
    // to the module, which later calls find and extend.
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all || PyModule_AddObjectRef(module, "__all__", all.get()) < 0) return false;
  }
  Ref key = Ref::steal(PyUnicode_FromString(name));
  if (!key || PyList_Append(all.get(), key.get()) < 0) return false;
  // PyModule_AddObjectRef takes its own reference, so `owned` still drops the one passed in.
  return PyModule_AddObjectRef(module, name, owned.get()) == 0;
}

// Makes the reference that `add` will consume, so that the pointer a class cache keeps stays
// valid. Null passes through with its exception set, for `add` to report.
PyObject* new_ref(PyTypeObject* type) {
  if (!type) return nullptr;
  Py_INCREF(reinterpret_cast<PyObject*>(type));
  return reinterpret_cast<PyObject*>(type);
}

bool add_pod5_error(PyObject* module) {
  PyObject* type = pod5_error_type();
  Py_INCREF(type);
  return add(module, "Pod5Error", type);
}

PyObject* string_list(std::initializer_list<const char*> items) {
  return new_list(items.size(), [&](size_t i) { return PyUnicode_FromString(items.begin()[i]); });
}

// AnchoredReads, then the names its source columns index.
bool add_anchored_reads_items(PyObject* module) {
  for (const auto& item : anchored_class_items()) {
    if (!add(module, item.name, new_ref(item.type()))) return false;
  }
  // A name's position is the number a source column stores for it: with the lists as written, 0 in
  // an anchor column reads as the name of Exact and 2 as that of Backfill. Reordering a list
  // changes what the columns mean. The && keeps the second list from being built while an
  // exception from the first is pending.
  return add(module, "ANCHOR_SOURCES",
             string_list({anchor_source_name(AnchorSource::Exact), anchor_source_name(AnchorSource::FlankInterp),
                          anchor_source_name(AnchorSource::Backfill)})) &&
         add(module, "MASK_SOURCES",
             string_list({mask_source_name(MaskSource::Exact), mask_source_name(MaskSource::Counted),
                          mask_source_name(MaskSource::ArmFallback), mask_source_name(MaskSource::JunctionFallback)}));
}

// Fills the module and returns 0, or returns -1 with an exception set, which makes the import
// fail. The order of the steps is the order of the names in __all__.
int module_exec(PyObject* module) {
  try {
    // The worker pool reads its size from the environment when it is first
    // used, not at import.
    set_worker_pool_settings_source(&pool_settings_from_env);
    if (!import_numpy()) return -1;
    if (!add(module, "__version__", PyUnicode_FromString(MARROWFIN_VERSION))) return -1;
    for (const auto& item : class_items()) {
      if (!add(module, item.name, new_ref(item.type()))) return -1;
    }
    // Each function gets this as its __module__ and takes its own reference, so the local one can
    // go when the step ends.
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    if (!module_name) return -1;
    for (const auto& fn : function_items()) {
      if (!add(module, fn.def->ml_name, PyCFunction_NewEx(fn.def, nullptr, module_name.get()))) return -1;
    }
    if (!add_pod5_error(module)) return -1;
    for (const auto& item : signal_class_items()) {
      if (!add(module, item.name, new_ref(item.type()))) return -1;
    }
    for (const auto& fn : signal_function_items()) {
      if (!add(module, fn.def->ml_name, PyCFunction_NewEx(fn.def, nullptr, module_name.get()))) return -1;
    }
    if (!add_anchored_reads_items(module)) return -1;
    // Comes last, so a start-up that returned early has registered no handlers.
    register_exit_handlers();
    return 0;
  } catch (...) {
    // Must come before the error is set: a forced unwind has to continue, and its thread may no
    // longer hold the interpreter lock. Other C++ exceptions stop here, since the caller is the
    // interpreter's C code.
    rethrow_if_forced_unwind();
    PyErr_SetString(PyExc_SystemError, "module start-up failed");
    return -1;
  }
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

// The size of 0 means no per-module state.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "marrowfin",
    "Python bindings for the marrowfin POD5 library.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace marrowfin::py

// Multi-phase initialisation: this only hands back the definition, and the interpreter then
// creates the module and runs module_exec on it. The suffix after PyInit_ must match the name
// being imported.
PyMODINIT_FUNC PyInit_marrowfin(void) { return PyModuleDef_Init(&marrowfin::py::module_def); }
