/*
 * Answers annotation, score and design queries about a reader's file as Python lists and dicts.
 * Each method loads and selects C++ data with the interpreter lock released, then builds the
 * Python objects once the lock is held again. The name, score and annotation methods share
 * sidecar_work for the unlocked half, and what they bring out of it are owned copies, since the
 * loaded sidecar is local to that work. The design takes its own route because its loader needs
 * the open file as well as the path.
 */
#include "python/reader/sidecar.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/pod5/settings.hpp"
#include "core/pod5/sidecar/collection.hpp"
#include "core/pod5/sidecar/full_load.hpp"
#include "core/util/alloc_guard.hpp"
#include "python/kit/args.hpp"
#include "python/kit/convert.hpp"
#include "python/kit/errors.hpp"
#include "python/kit/ref.hpp"
#include "python/reader/object.hpp"

namespace marrowfin::py {
namespace {

// A list of str from texts.
PyObject* str_list(const std::vector<std::string>& texts) {
  return list_of(texts, [](const std::string& text) { return str_from(text); });
}

// Each row becomes a dict from column name to cell text, matched by position with the key columns
// first and the value columns after them. Key column "a", value columns "b" and "c" and the row
// "1", "2", "3" give {"a": "1", "b": "2", "c": "3"}.
PyObject* design_to_py(const Design& design) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  Ref keys = Ref::steal(str_list(design.key_columns));
  Ref values = Ref::steal(str_list(design.value_columns));
  if (!keys || !values) return nullptr;
  // The name strs are made once and shared as keys by all the row dicts. Their order must stay
  // that of the cells in a row.
  std::vector<Ref> names;
  for (const auto* list : {&design.key_columns, &design.value_columns})
    for (const std::string& name : *list) {
      names.push_back(Ref::steal(str_from(name)));
      if (!names.back()) return nullptr;
    }
  Ref rows = Ref::steal(list_of(design.rows, [&](const std::vector<std::string>& row) -> PyObject* {
    Ref mapping = Ref::steal(PyDict_New());
    if (!mapping) return nullptr;
    // A row shorter than the names leaves its last columns out of the dict, and cells beyond the
    // names are dropped.
    for (size_t j = 0; j < std::min(row.size(), names.size()); ++j) {
      Ref cell = Ref::steal(str_from(row[j]));
      if (!cell || PyDict_SetItem(mapping.get(), names[j].get(), cell.get()) < 0) return nullptr;
    }
    return mapping.release();
  }));
  if (!rows) return nullptr;
  if (PyDict_SetItemString(dict.get(), "key_columns", keys.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "value_columns", values.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "rows", rows.get()) < 0)
    return nullptr;
  return dict.release();
}

// The sidecar lookups need only the reader's path: copied, then everything
// runs without the interpreter lock.
template <class Work>
auto sidecar_work(ReaderState& r, Work&& work) {
  std::string path = r.located();
  FileOpenOptions options{!mmap_open_prefetch_disabled()};  // read on the calling thread
  // work runs without the lock, so it must touch no Python object, and its result must not point
  // into anything local to it.
  return without_gil([&] { return catch_bad_alloc([&] { return work(path, options); }); });
}

PyObject* names_method(PyObject* self, bool scores) {
  return with_reader(self, [&](ReaderState& r) -> PyObject* {
    auto names = sidecar_work(r, [&](const std::string& path, const FileOpenOptions& options)
                                     -> Result<std::vector<std::string>> {
      MF_TRY_ASSIGN(auto loaded, load_sidecar_for_pod5(path, options));
      // A file without a sidecar gives an empty list here, not an error.
      if (!loaded) return std::vector<std::string>();
      return scores ? loaded->sidecar.score_names() : loaded->sidecar.annotation_names();
    });
    if (!names) return pod5_error_to_pyerr(names.error());
    return str_list(*names);
  });
}

// The read-id texts of the entries, 36 bytes each, in one buffer.
template <class Entry>
std::string id_texts(const std::vector<Entry>& entries) {
  // Done inside the unlocked work, so that the loops holding the lock only have to decode. The
  // texts lie end to end with no separator, in the order of the entries.
  std::string texts(entries.size() * 36, '\0');
  for (size_t i = 0; i < entries.size(); ++i) entries[i].read_id.write_text(texts.data() + 36 * i);
  return texts;
}

// Needs the lock, and i must be below the number of entries packed into texts. Entry 2 is bytes 72
// to 107. Returns a new reference, or null with the Python error set.
PyObject* id_key(const std::string& texts, size_t i) {
  return PyUnicode_DecodeASCII(texts.data() + 36 * i, 36, nullptr);
}

// An owned copy of the chosen column with its read-id texts. The text at 36 * i belongs to
// column.entries[i], so the entries must not be reordered on their own.
struct ChosenLabels {
  AnnotationColumn column;
  std::string ids;
};

// The same pairing for scores: ids holds the text of entries[i] at 36 * i.
struct ChosenScores {
  std::vector<ScoreEntry> entries;
  std::string ids;
};

}  // namespace

PyObject* reader_annotation_names(PyObject* self, PyObject*) { return names_method(self, false); }
PyObject* reader_score_names(PyObject* self, PyObject*) { return names_method(self, true); }

PyObject* reader_score(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Params<1> params{"score()", {"name"}, 1};
  BoundArgs<1> a;
  if (!params.bind(args, kwargs, a)) return nullptr;
  std::string name;
  if (!convert("name", [&] { return to_str(a[0], name); })) return nullptr;
  return with_reader(self, [&](ReaderState& r) -> PyObject* {
    auto chosen = sidecar_work(r, [&](const std::string& path,
                                      const FileOpenOptions& options) -> Result<ChosenScores> {
      MF_TRY_ASSIGN(LoadedSidecar loaded, require_sidecar_for_pod5(path, options));
      MF_TRY_ASSIGN(const ScoreColumn* column, loaded.sidecar.choose_score(name, loaded.description));
      // column is a borrowed pointer, so its entries are copied before loaded is destroyed on
      // return.
      ChosenScores out{column->entries, id_texts(column->entries)};
      return out;
    });
    if (!chosen) return pod5_error_to_pyerr(chosen.error());
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    for (size_t i = 0; i < chosen->entries.size(); ++i) {
      Ref key = Ref::steal(id_key(chosen->ids, i));
      Ref value = Ref::steal(PyFloat_FromDouble(static_cast<double>(chosen->entries[i].score)));
      // PyDict_SetItem takes its own references, so key and value still release theirs. Should a
      // read id occur twice, the later score replaces the earlier one.
      if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
    }
    return dict.release();
  });
}

PyObject* reader_annotation(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Params<1> params{"annotation()", {"name"}, 0};
  BoundArgs<1> a;
  if (!params.bind(args, kwargs, a)) return nullptr;
  std::optional<std::string> name;
  // An omitted name and an explicit None both leave the optional empty, and choose_annotation then
  // decides which column that means.
  if (a[0] && a[0] != Py_None) {
    name.emplace();
    if (!convert("name", [&] { return to_str(a[0], *name); })) return nullptr;
  }
  return with_reader(self, [&](ReaderState& r) -> PyObject* {
    auto chosen = sidecar_work(r, [&](const std::string& path,
                                      const FileOpenOptions& options) -> Result<ChosenLabels> {
      MF_TRY_ASSIGN(LoadedSidecar loaded, require_sidecar_for_pod5(path, options));
      MF_TRY_ASSIGN(const AnnotationColumn* column, loaded.sidecar.choose_annotation(name, loaded.description));
      ChosenLabels out{column->clone(), id_texts(column->entries)};
      return out;
    });
    if (!chosen) return pod5_error_to_pyerr(chosen.error());
    // One str per distinct label, shared by every read that carries it.
    std::vector<Ref> labels;
    labels.reserve(chosen->column.labels.size());
    for (const std::string& text : chosen->column.labels) {
      labels.push_back(Ref::steal(str_from(text)));
      if (!labels.back()) return nullptr;
    }
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    const auto& entries = chosen->column.entries;
    for (size_t i = 0; i < entries.size(); ++i) {
      Ref key = Ref::steal(id_key(chosen->ids, i));
      // An entry's label is an index into column.labels, and the strs above keep that order, so
      // label 2 takes the third one. With 1000 reads and 3 labels, 1000 key strs but only 3 label
      // strs are made.
      if (!key || PyDict_SetItem(dict.get(), key.get(), labels[entries[i].label].get()) < 0) return nullptr;
    }
    return dict.release();
  });
}


PyObject* reader_design(PyObject* self, PyObject*) {
  return with_reader(self, [](ReaderState& r) -> PyObject* {
    std::string path = r.located();
    auto loaded = without_gil([&] { return load_sidecar_design(*r.file, path); });
    if (!loaded) return pod5_error_to_pyerr(loaded.error());
    // Two levels are checked: a failed load has already raised, while a load that succeeded
    // without finding a design gives None.
    if (!*loaded) Py_RETURN_NONE;
    return design_to_py(**loaded);
  });
}

}  // namespace marrowfin::py
