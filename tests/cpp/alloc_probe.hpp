// Records the largest single operator-new request made while armed, so tests
// can check that hostile sizes in a file never turn into giant allocations.
#pragma once

#include <cstddef>

namespace marrowfin_test {

class LargestAllocation {
 public:
  LargestAllocation();  // arms the probe and resets the record
  ~LargestAllocation();
  size_t bytes() const;
};

}  // namespace marrowfin_test
