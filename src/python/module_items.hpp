// The classes and functions that start-up adds, in module order.
#pragma once

#include <vector>

#include "python/kit/python.hpp"

namespace marrowfin::py {

struct ClassItem {
  const char* name;
  PyTypeObject* (*type)();
};

struct FunctionItem {
  PyMethodDef* def;
};

// Reader, DatasetReader, ReadData, RunInfo, Writer, as they exist.
const std::vector<ClassItem>& class_items();
// create_run_info, as it exists.
const std::vector<FunctionItem>& function_items();

// Added after Pod5Error: KmerTable, as it exists.
const std::vector<ClassItem>& signal_class_items();
// Added right after: mad_normalize, normalize_signal, refine_signal_map,
// span_statistics, span_statistics_batch, as they exist.
const std::vector<FunctionItem>& signal_function_items();
// Added after the signal items, followed by ANCHOR_SOURCES and MASK_SOURCES:
// AnchoredReads.
const std::vector<ClassItem>& anchored_class_items();

}  // namespace marrowfin::py
