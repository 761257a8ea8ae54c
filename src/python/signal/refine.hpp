// The module function `refine_signal_map`.
#pragma once

#include "python/kit/python.hpp"

namespace marrowfin::py {

PyMethodDef* refine_signal_map_def();

}  // namespace marrowfin::py
