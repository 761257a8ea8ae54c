// The Python Writer class: writes one POD5 file, committed at close.
#pragma once

#include "python/kit/python.hpp"

namespace marrowfin::py {

// The class, built once per process; nullptr with an exception set on failure.
PyTypeObject* writer_type();

}  // namespace marrowfin::py
