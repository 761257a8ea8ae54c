/*
 * Builds Python lists and dicts from C++ containers, holding each in a Ref so an early return
 * frees it.
 */
#include "python/kit/boxed.hpp"
#include "python/kit/convert.hpp"

#include "python/kit/ref.hpp"

namespace marrowfin::py {

PyObject* py_value(const std::vector<uint64_t>& values) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < values.size(); ++i) {
    PyObject* item = PyLong_FromUnsignedLongLong(values[i]);
    // PyList_SetItem takes over the item's reference even when it fails, so the item is not
    // released here.
    if (!item || PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item) < 0) return nullptr;
  }
  return list.release();
}

PyObject* py_value(const std::unordered_map<std::string, std::string>& map) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [key, value] : map) {
    Ref k = Ref::steal(str_from(key));
    Ref v = Ref::steal(str_from(value));
    // PyDict_SetItem takes its own references; k and v still drop theirs.
    if (!k || !v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return nullptr;
  }
  return dict.release();
}

}  // namespace marrowfin::py
