// One-dimensional int16 numpy arrays of raw signal, taken as arguments.
#pragma once

#include <cstdint>
#include <vector>

#include "python/kit/python.hpp"

namespace marrowfin::py {

// `o` when it is a one-dimensional int16 numpy array; otherwise nullptr with
// TypeError "{name} must be a one-dimensional numpy int16 array".
PyObject* as_int16_vector(PyObject* o, const char* name);

// Copies the samples of an array accepted by as_int16_vector; a non-empty
// array that is not contiguous and aligned raises TypeError "The given array
// is not contiguous or is misaligned.".
bool copy_int16_samples(PyObject* array, std::vector<int16_t>& out);

// Both, in that order. No note is attached.
bool copy_int16_signal(PyObject* o, const char* name, std::vector<int16_t>& out);

}  // namespace marrowfin::py
