// The signal functions of the module: median/MAD normalisation and span
// statistics for one read or many.
#pragma once

#include "python/kit/python.hpp"

namespace marrowfin::py {

PyMethodDef* mad_normalize_def();
PyMethodDef* normalize_signal_def();
PyMethodDef* span_statistics_def();
PyMethodDef* span_statistics_batch_def();

}  // namespace marrowfin::py
