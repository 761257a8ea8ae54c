// Reader members that hand out read metadata.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/pod5/reader/file_reader.hpp"
#include "core/pod5/reads_table.hpp"
#include "python/kit/python.hpp"
#include "python/reader/args.hpp"

namespace marrowfin::py {

PyObject* reader_read_ids(PyObject* self, PyObject*);
PyObject* reader_reads(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* reader_get_reads(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* reader_get_read(PyObject* self, PyObject* args, PyObject* kwargs);

// All reads (bound batches, storage order) or the selected ones (through the
// index; KeyError for missing ids unless missing_ok). False with a Python
// exception set on failure.
bool collect_reads(const FileReader& file, const std::optional<SelectionIds>& selection, bool missing_ok,
                   std::vector<ReadData>& out);
// The same records as lists to be taken in turn (one per reads-table batch
// for a selection), so that no one list of them all is built.
bool collect_read_lists(const FileReader& file, const std::optional<SelectionIds>& selection, bool missing_ok,
                        std::vector<std::vector<ReadData>>& out);

}  // namespace marrowfin::py
