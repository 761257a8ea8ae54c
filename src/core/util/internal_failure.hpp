// An internal invariant broken: not an error value of the interface. It stops
// the call with its message; the Python layer raises it as its exception for
// internal failures.
#pragma once

#include <stdexcept>

namespace marrowfin {

struct InternalFailure : std::logic_error {
  using std::logic_error::logic_error;
};

}  // namespace marrowfin
