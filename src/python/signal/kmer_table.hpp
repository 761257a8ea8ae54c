// The Python KmerTable class: a k-mer level table loaded from a file,
// immutable from Python.
#pragma once

#include "python/kit/python.hpp"

namespace marrowfin::py {

// The class, built once per process; nullptr with an exception set on failure.
PyTypeObject* kmer_table_type();

}  // namespace marrowfin::py
