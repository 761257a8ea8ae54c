// The Python Reader class over one open POD5 file.
#pragma once

#include "python/kit/python.hpp"

namespace marrowfin::py {

PyTypeObject* reader_type();

}  // namespace marrowfin::py
