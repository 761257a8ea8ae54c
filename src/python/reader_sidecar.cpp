/*
 * Exposes the design from a reader's sidecar as a Python dict holding the key column names, the
 * value column names and one dict per row. The load runs under shared use of the reader with the
 * interpreter lock released, and conversion follows once the lock is back. Any Python allocation
 * failure drops the partly built containers through their Ref owners.
 */
#include "python/reader_sidecar.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "core/pod5/sidecar/full_load.hpp"
#include "python/kit/convert.hpp"
#include "python/kit/errors.hpp"
#include "python/kit/ref.hpp"
#include "python/reader.hpp"

namespace marrowfin::py {
namespace {

// Runs `body(reader)` with shared use of the object.
template <class F>
PyObject* with_shared(PyObject* self, F&& body) {
  auto* r = reinterpret_cast<ReaderObject*>(self);
  // The guard is a local, so shared use lasts until body has returned its finished Python object.
  SharedUse use(r->use);
  if (!use.acquire()) return nullptr;
  return body(*r);
}

// A list of str from texts.
PyObject* str_list(const std::vector<std::string>& texts) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < texts.size(); ++i) {
    PyObject* text = str_from(texts[i]);
    if (!text) return nullptr;
    // PyList_SetItem takes over the reference to text, so it must not be released here as well.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), text);
  }
  return list.release();
}

PyObject* design_to_py(const Design& design) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  Ref keys = Ref::steal(str_list(design.key_columns));
  Ref values = Ref::steal(str_list(design.value_columns));
  Ref rows = Ref::steal(PyList_New(static_cast<Py_ssize_t>(design.rows.size())));
  if (!keys || !values || !rows) return nullptr;
  // Column names become Python strings once, keys before values, and the row dicts share them. The
  // order matters because a cell finds its name by position.
  std::vector<Ref> names;
  for (const auto* list : {&design.key_columns, &design.value_columns})
    for (const std::string& name : *list) {
      names.push_back(Ref::steal(str_from(name)));
      if (!names.back()) return nullptr;
    }
  for (size_t i = 0; i < design.rows.size(); ++i) {
    const auto& row = design.rows[i];
    Ref mapping = Ref::steal(PyDict_New());
    if (!mapping) return nullptr;
    // Stops at the shorter side. With key column k and value columns v and w, a row of two cells
    // gives entries for k and v and none for w; a fourth cell would be dropped.
    for (size_t j = 0; j < std::min(row.size(), names.size()); ++j) {
      Ref cell = Ref::steal(str_from(row[j]));
      // PyDict_SetItem takes its own references, so cell may release its reference at the end of
      // each turn.
      if (!cell || PyDict_SetItem(mapping.get(), names[j].get(), cell.get()) < 0) return nullptr;
    }
    PyList_SetItem(rows.get(), static_cast<Py_ssize_t>(i), mapping.release());
  }
  if (PyDict_SetItemString(dict.get(), "key_columns", keys.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "value_columns", values.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "rows", rows.get()) < 0)
    return nullptr;
  return dict.release();
}


}  // namespace

PyObject* reader_design(PyObject* self, PyObject*) {
  return with_shared(self, [](ReaderObject& r) -> PyObject* {
    // Copied while the lock is held, so the load works on a string of its own.
    std::string path = r.path;
    auto loaded = without_gil([&] { return load_sidecar_design(*r.file, path); });
    if (!loaded) return pod5_error_to_pyerr(loaded.error());
    // A successful load may still hold no design, which Python sees as None and not as an error.
    if (!*loaded) Py_RETURN_NONE;
    return design_to_py(**loaded);
  });
}

}  // namespace marrowfin::py
