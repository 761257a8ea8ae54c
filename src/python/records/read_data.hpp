// The Python ReadData class: one read's metadata, immutable from Python.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
// Converter: a sequence (not a str) of ReadData objects, whose records are
// handed to `use` once the walk is over, in order. The records are borrowed
// from the objects, and a list's items are not referenced (the list holds
// them): any Python code that runs later, such as the conversion of another
// argument, may empty the list and free them. So `use` copies what the call
// needs, and nothing runs between the walk and `use`.
template <class Use>
bool to_read_data_list(PyObject* o, Use&& use);

namespace detail {
// The walk of to_read_data_list: `keep` holds the items of a sequence that
// is not a list.
bool collect_read_data(PyObject* o, std::vector<Ref>& keep, std::vector<const ReadData*>& out);
}  // namespace detail

template <class Use>
bool to_read_data_list(PyObject* o, Use&& use) {
  std::vector<Ref> keep;
  std::vector<const ReadData*> records;
  if (!detail::collect_read_data(o, keep, records)) return false;
  use(std::as_const(records));
  return true;
}

// The code whose name equals `name` exactly; nullopt with ValueError
// "Invalid end_reason '...'. Valid values: [...]" set otherwise.
std::optional<EndReason> parse_end_reason(std::string_view name);

// "Read {id} (ch:{}, well:{}, samples:{}, end:{})".
std::string describe_read(const ReadData& record);

}  // namespace marrowfin::py
