// The Python ReadData class: one read's metadata, immutable from Python.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/pod5/reads_table.hpp"
#include "python/kit/python.hpp"
#include "python/kit/ref.hpp"

namespace marrowfin::py {

// The class, built once per process; nullptr with an exception set on failure.
PyTypeObject* read_data_type();

// A new ReadData object owning `record`. On failure the record is released
// and nullptr is returned with the interpreter's error set.
PyObject* new_read_data_object(ReadData&& record);

// A new list of new ReadData objects, in order. On failure every record is
// released and nullptr is returned with the interpreter's error set.
PyObject* read_data_list_to_py(std::vector<ReadData>&& records);
// The same for records held in several lists, taken in turn.
PyObject* read_data_list_to_py(std::vector<std::vector<ReadData>>&& lists);

// The record inside a ReadData object, or nullptr when `o` is not one.
const ReadData* read_data_of(PyObject* o);

// Converter (for `convert`): a ReadData object; borrows its record (valid
// while the object lives).
bool to_read_data(PyObject* o, const ReadData*& out);
// Converter: a sequence (not a str) of ReadData objects; `keep` holds the
// items alive for as long as the borrowed records are used. The items of a
// list are held by the list instead, so the records may be used only while
// the lock is held and no Python code has run since.
bool to_read_data_list(PyObject* o, std::vector<Ref>& keep, std::vector<const ReadData*>& out);

// The code whose name equals `name` exactly; nullopt with ValueError
// "Invalid end_reason '...'. Valid values: [...]" set otherwise.
std::optional<EndReason> parse_end_reason(std::string_view name);

// "Read {id} (ch:{}, well:{}, samples:{}, end:{})".
std::string describe_read(const ReadData& record);

}  // namespace marrowfin::py
