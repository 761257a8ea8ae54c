// The Python RunInfo class and create_run_info: one acquisition's run
// information, immutable from Python.
#pragma once

#include <vector>

#include "core/pod5/run_info.hpp"
#include "python/kit/python.hpp"

namespace marrowfin::py {

// The class, built once per process; nullptr with an exception set on failure.
PyTypeObject* run_info_type();

// The module function create_run_info.
PyMethodDef* create_run_info_def();

// A new RunInfo object owning `record`; nullptr with the interpreter's error
// set on failure (the record is then released).
PyObject* new_run_info_object(RunInfo&& record);

// A new list of new RunInfo objects holding copies of `records`, in order.
PyObject* run_info_list_to_py(const std::vector<RunInfo>& records);

// The record inside a RunInfo object, or nullptr when `o` is not one.
const RunInfo* run_info_of(PyObject* o);

}  // namespace marrowfin::py
