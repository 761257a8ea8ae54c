#include "core/signal/refine/traceback.hpp"

#include <fmt/format.h>

#include "core/signal/refine/refine_error.hpp"

namespace marrowfin {

GeneralResult<std::vector<uint64_t>> traceback_boundaries(const SequenceBand& band,
                                                          std::span<const size_t> offsets,
                                                          std::span<const int32_t> runs) {
  const size_t n = band.bases();
  std::vector<uint64_t> b(n + 1, 0);
  if (n == 0) return b;
  b[n] = band.end[n - 1];
  for (size_t i = n - 1; i >= 1; --i) {
    // The last sample of base i must lie in its column, and the run value
    // must not reach before the column's first row.
    const uint64_t next = b[i + 1];
    if (next <= band.start[i] || next > band.end[i])
      return refine_error(fmt::format("traceback left the band at base {}", i));
    const uint64_t last = next - 1;
    const uint64_t row = last - band.start[i];
    const int32_t q = runs[offsets[i] + row];
    if (q >= 0 && static_cast<uint64_t>(q) > row)
      return refine_error(fmt::format("traceback left the band at base {}", i));
    b[i] = q < 0 ? band.start[i] : last - static_cast<uint64_t>(q);
  }
  if (b[1] == 0 || b[1] > band.end[0]) return refine_error("traceback left the band at base 0");
  return b;
}

}  // namespace marrowfin
