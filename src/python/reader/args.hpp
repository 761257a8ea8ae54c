// Argument converters shared by the Reader and DatasetReader classes.
#pragma once

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/pod5/reads_table.hpp"
#include "python/kit/args.hpp"

namespace marrowfin::py {

// None or omitted -> no limit; else an integer in 0..2^64-1.
bool to_max_samples(PyObject* o, uint64_t& out);
// None -> no selection; else a sequence (not a str) of str.
bool to_optional_str_list(PyObject* o, std::optional<std::vector<std::string>>& out);

// A selection of read-id texts, parsed as it is converted: the ids in order
// (repeats kept) up to the first text that is not a read id, and that text.
// Its parse error is raised where the selection is used (selection_set), so
// a wrong type anywhere in the sequence and the other arguments are
// reported first, as for a list of texts parsed later.
struct SelectionIds {
  std::vector<ReadId> ids;
  std::optional<std::string> unparsable;
};
// None -> no selection; else a sequence (not a str) of str, parsed.
bool to_optional_selection_ids(PyObject* o, std::optional<SelectionIds>& out);
// Texts already converted, parsed the same way.
SelectionIds selection_ids_of(const std::vector<std::string>& texts);
// The selection's distinct ids (repeats count once) in the order of a hash
// set of them (read_id_set_order.hpp); false with the Python error of its
// unparsable text.
bool selection_set(const SelectionIds& selection, std::vector<ReadId>& distinct);

// The (selection=None, missing_ok=False) parameters of reads() and the
// column export methods, bound into `a`, which the caller keeps for the call.
bool parse_selection_args(PyObject* args, PyObject* kwargs, const char* fname, BoundArgs<2>& a,
                          std::optional<std::vector<std::string>>& selection, bool& missing_ok);
bool parse_selection_args(PyObject* args, PyObject* kwargs, const char* fname, BoundArgs<2>& a,
                          std::optional<SelectionIds>& selection, bool& missing_ok);

// The (read, max_samples=None) parameters of the single-read signal methods;
// without `with_limit` only (read). `max_samples` is left as no limit when
// not taken. `read` points into the record held by `a`.
bool parse_read_args(PyObject* args, PyObject* kwargs, const char* fname, bool with_limit, BoundArgs<2>& a,
                     const ReadData*& read, uint64_t& max_samples);

// Parses read-id texts into a set (repeats count once); sets the Python
// error of the first text that does not parse.
bool parse_selection(const std::vector<std::string>& texts, std::unordered_set<ReadId>& out);

}  // namespace marrowfin::py
