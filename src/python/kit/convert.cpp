/*
 * Makes Python containers from C++ ones, giving either a complete object or nullptr with an
 * exception set.
 */
#include "python/kit/convert.hpp"

namespace marrowfin::py {

PyObject* to_py(const std::vector<uint64_t>& values) {
  return list_of(values, [](uint64_t v) { return PyLong_FromUnsignedLongLong(v); });
}

PyObject* to_py(const std::unordered_map<std::string, std::string>& map) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [key, value] : map) {
    Ref k = Ref::steal(str_from(key));
    Ref v = Ref::steal(str_from(value));
    // Checked before the insert, since a failed str_from leaves a null key or value.
    if (!k || !v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return nullptr;
  }
  return dict.release();
}

}  // namespace marrowfin::py
