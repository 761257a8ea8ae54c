// The input a map refinement refuses before it does any work: arrays and
// settings it cannot refine against, which would otherwise come back as a
// map far worse than the one given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/signal/refine/settings.hpp"
#include "core/util/general_error.hpp"

namespace marrowfin {

// What one pass over a float array finds: the index of its first value that
// is NaN or infinite (npos when all are finite), and whether all its values
// compare equal.
struct FloatScan {
  static constexpr size_t npos = SIZE_MAX;
  size_t first_nonfinite = npos;
  bool constant = true;
};
FloatScan scan_floats(std::span<const float> values);

// The bases of `map` that own no samples, as runs: "bases 0 to 3, 7 and 9
// to 11" (the first three runs, then how many more bases), or "base 7".
struct BasesWithoutSamples {
  std::string text;
  bool several = false;
  // "{text} own(s) no samples"
  std::string own_no_samples() const { return text + (several ? " own no samples" : " owns no samples"); }
};
BasesWithoutSamples describe_bases_without_samples(std::span<const uint64_t> map);

// Refuses, in this order: an empty map or no levels; a map whose length is
// not one more than the number of levels; a dwell weight that is negative or
// not finite, an infinite dwell target; a map that leaves the signal,
// decreases or covers no samples; a map that gives fewer samples than bases
// (each base needs one); a level that is not finite; levels all equal (more
// than one), or so far apart that their squared differences overflow
// float32; a sample the map covers that is not finite, or such samples all
// equal. The messages name the Python arguments.
GeneralResult<void> check_refine_input(const RefineSettings& settings, std::span<const float> signal,
                                       std::span<const uint64_t> map, std::span<const float> levels);

}  // namespace marrowfin
