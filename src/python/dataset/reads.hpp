// DatasetReader members that hand out read metadata.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/pod5/reader/dataset.hpp"
#include "core/pod5/reads_table.hpp"
#include "python/kit/python.hpp"

namespace marrowfin::py {

PyObject* dataset_reader_read_ids(PyObject* self, PyObject*);
PyObject* dataset_reader_reads(PyObject* self, PyObject* args, PyObject* kwargs);

// Every read of every file (files in dataset order, batches in file order,
// rows in batch order), or the reads whose ids are selected (every file
// searched for every id, through its index; KeyError for ids no file holds
// unless `missing_ok`). False with a Python exception set on failure. Runs
// with the interpreter lock held.
bool dataset_collect_reads(const Dataset& dataset, const std::optional<std::vector<std::string>>& selection,
                           bool missing_ok, std::vector<ReadData>& out);

}  // namespace marrowfin::py
