/*
 * Turns the Python arguments of the reader methods into C++ values. Each converter returns false
 * with a Python exception set on failure, and treats a null pointer (argument omitted) like None
 * where the parameter may be left out. The two parse_selection_args overloads share one template
 * and differ in the converter they pass: one keeps the texts as strings, the other parses them to
 * ids during the walk. An id text that does not parse is not an error during that walk; it is
 * stored and raised later by selection_set.
 */
#include "python/reader/args.hpp"

#include "core/util/read_id_set_order.hpp"
#include "python/records/read_data.hpp"

namespace marrowfin::py {

// "No limit" is stored as UINT64_MAX, so callers can take a plain minimum with a read's length and
// need no separate flag.
bool to_max_samples(PyObject* o, uint64_t& out) {
  if (!o || o == Py_None) {
    out = UINT64_MAX;
    return true;
  }
  // Floats are refused before to_u64 sees them, whole ones included: max_samples=100.0 raises
  // TypeError instead of being taken as 100.
  if (PyFloat_Check(o)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be interpreted as an integer", type_name(o).c_str());
    return false;
  }
  return to_u64(o, out);
}

bool to_optional_str_list(PyObject* o, std::optional<std::vector<std::string>>& out) {
  if (!o || o == Py_None) {
    out.reset();
    return true;
  }
  // Collected in a local and moved to `out` at the end, so a failing item leaves the caller's
  // value as it was.
  std::vector<std::string> texts;
  if (!reserve_for_sequence(texts, o)) return false;
  bool ok = for_each_in_sequence(o, [&](PyObject* item) {
    std::string s;
    if (!to_str(item, s)) return false;
    texts.push_back(std::move(s));
    return true;
  });
  if (!ok) return false;
  out = std::move(texts);
  return true;
}

namespace {

// Adds one text to a selection; once a text has failed to parse, the rest
// are only converted.
void add_selection_text(SelectionIds& selection, std::string_view text) {
  // For the texts A, x, B, where x is not a read id, this leaves ids = [A] and unparsable = "x"; B
  // is dropped here although it would parse.
  if (selection.unparsable) return;
  if (auto id = ReadId::from_text(text)) {
    selection.ids.push_back(*id);
  } else {
    // Copies the text: the view may point into a Python string that the selection does not keep
    // alive.
    selection.unparsable.emplace(text);
  }
}

// Binds the two parameters, then converts selection before missing_ok, so when both are wrong the
// error names the selection. The converter also runs when selection is omitted, since it maps a
// null pointer to "no selection".
template <class Selection, class Convert>
bool parse_selection_args_with(PyObject* args, PyObject* kwargs, const char* fname, BoundArgs<2>& a,
                               std::optional<Selection>& selection, bool& missing_ok,
                               Convert&& convert_selection) {
  const Params<2> params{fname, {"selection", "missing_ok"}, 0};
  if (!params.bind(args, kwargs, a)) return false;
  // The default must be set before conversion, because an omitted missing_ok skips its converter
  // altogether.
  missing_ok = false;
  if (!convert("selection", [&] { return convert_selection(a[0], selection); })) return false;
  if (a[1] && !convert("missing_ok", [&] { return to_bool(a[1], missing_ok); })) return false;
  return true;
}

}  // namespace

// Walks the sequence once, converting and parsing each item in the same visit. `out` is assigned
// after the walk has succeeded; an empty sequence gives an engaged but empty selection, which is
// not the same as None.
bool to_optional_selection_ids(PyObject* o, std::optional<SelectionIds>& out) {
  if (!o || o == Py_None) {
    out.reset();
    return true;
  }
  SelectionIds selection;
  if (!reserve_for_sequence(selection.ids, o)) return false;
  // The texts of a large selection lie all over the heap, each a cache miss
  // or two: the objects a few places ahead in a list are fetched early.
  const bool list = PyList_CheckExact(o);
  // Index of the item being visited, which for_each_in_sequence does not pass on. The list's size
  // is read again at each item, so the look-ahead index is checked against the list as it is then.
  Py_ssize_t next = 0;
  bool ok = for_each_in_sequence(o, [&](PyObject* item) {
    if (list && next + kListPrefetchAhead < PyList_Size(o)) {
      const char* ahead = reinterpret_cast<const char*>(PyList_GetItem(o, next + kListPrefetchAhead));
      __builtin_prefetch(ahead, 1);
      __builtin_prefetch(ahead + 64);
    }
    ++next;
    std::string_view text;
    // A wrong type ends the walk even when an earlier text has already failed to parse, so the
    // type error wins over the parse error.
    if (!to_str_view(item, text)) return false;
    add_selection_text(selection, text);
    return true;
  });
  if (!ok) return false;
  out = std::move(selection);
  return true;
}

SelectionIds selection_ids_of(const std::vector<std::string>& texts) {
  SelectionIds selection;
  selection.ids.reserve(texts.size());
  for (const auto& t : texts) add_selection_text(selection, t);
  return selection;
}

// Parsing the stored text a second time recovers the error to raise, since the selection keeps the
// text but not the reason. `distinct` is untouched when this returns false.
bool selection_set(const SelectionIds& selection, std::vector<ReadId>& distinct) {
  if (selection.unparsable) {
    auto id = parse_read_id(*selection.unparsable);
    if (!id) {
      pod5_error_to_pyerr(id.error());
      return false;
    }
  }
  distinct = distinct_in_set_order(selection.ids);
  return true;
}

bool parse_selection_args(PyObject* args, PyObject* kwargs, const char* fname, BoundArgs<2>& a,
                          std::optional<std::vector<std::string>>& selection, bool& missing_ok) {
  return parse_selection_args_with(args, kwargs, fname, a, selection, missing_ok, to_optional_str_list);
}

bool parse_selection_args(PyObject* args, PyObject* kwargs, const char* fname, BoundArgs<2>& a,
                          std::optional<SelectionIds>& selection, bool& missing_ok) {
  return parse_selection_args_with(args, kwargs, fname, a, selection, missing_ok, to_optional_selection_ids);
}

// Both parameter lists bind into the same two-slot `a`; without a limit the one-parameter list is
// used, so passing max_samples is then a binding error. The read is converted first, and
// max_samples already holds "no limit" by that time.
bool parse_read_args(PyObject* args, PyObject* kwargs, const char* fname, bool with_limit, BoundArgs<2>& a,
                     const ReadData*& read, uint64_t& max_samples) {
  const Params<2> limited{fname, {"read", "max_samples"}, 1};
  const Params<1> unlimited{fname, {"read"}, 1};
  if (!(with_limit ? limited.bind(args, kwargs, a) : unlimited.bind(args, kwargs, a))) return false;
  max_samples = UINT64_MAX;
  if (!convert("read", [&] { return to_read_data(a[0], read); })) return false;
  return !with_limit || convert("max_samples", [&] { return to_max_samples(a[1], max_samples); });
}

// Unlike selection_set, this raises at the first text that does not parse; `out` then still holds
// the ids inserted before it.
bool parse_selection(const std::vector<std::string>& texts, std::unordered_set<ReadId>& out) {
  out.reserve(texts.size());
  for (const auto& t : texts) {
    auto id = parse_read_id(t);
    if (!id) {
      pod5_error_to_pyerr(id.error());
      return false;
    }
    out.insert(*id);
  }
  return true;
}

}  // namespace marrowfin::py
