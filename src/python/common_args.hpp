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
// A ReadData object; borrows its record (valid while the object lives).
bool to_read_data(PyObject* o, const ReadData*& out);
// A sequence (not a str) of ReadData objects; `keep` holds the items alive
// for as long as the borrowed records are used.
bool to_read_data_list(PyObject* o, std::vector<Ref>& keep, std::vector<const ReadData*>& out);
// None -> no selection; else a sequence (not a str) of str.
bool to_optional_str_list(PyObject* o, std::optional<std::vector<std::string>>& out);

// The (selection=None, missing_ok=False) parameters of reads() and the
// column export methods.
bool parse_selection_args(PyObject* args, PyObject* kwargs, const char* fname,
                          std::optional<std::vector<std::string>>& selection, bool& missing_ok);

// The (read, max_samples=None) parameters of the single-read signal methods;
// without `with_limit` only (read). `max_samples` is left as no limit when
// not taken.
bool parse_read_args(PyObject* args, PyObject* kwargs, const char* fname, bool with_limit,
                     const ReadData*& read, uint64_t& max_samples);

// Parses read-id texts into a set (repeats count once); sets the Python
// error of the first text that does not parse.
bool parse_selection(const std::vector<std::string>& texts, std::unordered_set<ReadId>& out);

}  // namespace marrowfin::py
