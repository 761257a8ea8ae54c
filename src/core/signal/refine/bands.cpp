#include "core/signal/refine/bands.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "core/signal/refine/refine_error.hpp"
#include "core/util/result.hpp"

namespace marrowfin {
namespace {

uint64_t minus_floor0(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

uint64_t SequenceBand::cells() const {
  uint64_t total = 0;
  for (size_t i = 0; i < bases(); ++i) {
    if (__builtin_add_overflow(total, width(i), &total)) return UINT64_MAX;
  }
  return total;
}

GeneralResult<void> check_map_length(size_t map_size, size_t n) {
  if (map_size != n + 1)
    return refine_error(fmt::format("map length {} != seq_len + 1 ({})", map_size, n + 1));
  return {};
}

GeneralResult<SequenceBand> unwidened_band(std::span<const uint64_t> rel, size_t n, size_t half_bandwidth) {
  const uint64_t samples = rel[n];

  // Signal band: the bases each sample may belong to.
  std::vector<uint64_t> first(samples, 0), past(samples, n);
  for (size_t i = 0; i < n; ++i) {
    if (!(rel[i] < rel[i + 1])) continue;
    const uint64_t stop = std::min(rel[i + 1], samples);
    // The bases before the first base that owns samples own none and sit at
    // its start: its samples may go to any of them, however many there are
    // (likewise the last base's samples to the bases after it). With at most
    // half_bandwidth such bases the band reaches them anyway, so a map that
    // has none or few of them keeps the band it always had.
    const bool first_owner = rel[i] == 0, last_owner = rel[i + 1] >= samples;
    const uint64_t hi = last_owner || half_bandwidth >= n - i - 1 ? n : i + half_bandwidth + 1;
    const uint64_t lo = first_owner || i < half_bandwidth ? 0 : i - half_bandwidth;
    for (uint64_t s = rel[i]; s < stop; ++s) {
      past[s] = hi;
      first[s] = lo;
    }
  }
  for (uint64_t s = 1; s < samples; ++s) first[s] = std::max(first[s], first[s - 1]);
  for (uint64_t s = samples - 1; s-- > 0;) past[s] = std::min(past[s], past[s + 1]);
  for (uint64_t s = 0; s < samples; ++s) {
    if (past[s] <= first[s])
      return refine_error(fmt::format("signal band has zero-length region at index {}", s));
  }

  // Sequence band: the samples each base may occupy.
  SequenceBand band{std::vector<uint64_t>(n, 0), std::vector<uint64_t>(n, samples)};
  auto& start = band.start;
  auto& end = band.end;
  for (uint64_t s = 1; s < samples; ++s) {
    if (first[s] != first[s - 1] && first[s] != 0) end[first[s] - 1] = s;
  }
  for (uint64_t s = 0; s + 1 < samples; ++s) {
    if (past[s] != past[s + 1] && past[s] < n) start[past[s]] = s + 1;
  }
  for (size_t i = 1; i < n; ++i) start[i] = std::max(start[i], start[i - 1]);
  for (size_t i = n - 1; i-- > 0;) end[i] = std::min(end[i], end[i + 1]);
  return band;
}

void widen_band(SequenceBand& band, size_t min_step) {
  auto& start = band.start;
  auto& end = band.end;
  const size_t n = band.bases();
  // Widening: neighbouring bases' ranges are offset by at least min_step.
  const uint64_t start0 = start[0];
  for (size_t i = n - 1; i-- > 0;) start[i] = std::min(start[i], minus_floor0(start[i + 1], min_step));
  start[0] = start0;
  for (size_t i = 1, c = start[0]; i < n; ++i) {
    if (start[i] > c) break;
    start[i] = ++c;
  }
  const uint64_t end_last = end[n - 1];
  for (size_t i = 1; i < n; ++i) end[i] = std::max(end[i], end[i - 1] + min_step);
  end[n - 1] = end_last;
  for (size_t i = n - 1, c = end[n - 1]; i-- > 0;) {
    if (end[i] < c) break;
    c = minus_floor0(c, 1);
    end[i] = c;
  }
}

GeneralResult<SequenceBand> fixed_band(std::span<const uint64_t> rel, size_t n, size_t half_bandwidth,
                                       size_t min_step) {
  MF_TRY(check_map_length(rel.size(), n));
  if (half_bandwidth == 0) return refine_error("half_bandwidth must be > 0");
  const uint64_t samples = rel[n];
  if (samples == 0 || n == 0) return refine_error("cannot build a band: the map covers no samples");
  MF_TRY_ASSIGN(SequenceBand band, unwidened_band(rel, n, half_bandwidth));
  widen_band(band, min_step);
  const auto& start = band.start;
  const auto& end = band.end;
  if (start[0] != 0) return refine_error("sequence band start[0] != 0");
  if (end[n - 1] != samples) return refine_error("sequence band end[last] != signal_len");
  for (size_t i = 0; i < n; ++i) {
    if (end[i] <= start[i])
      return refine_error(fmt::format("sequence band has zero-length region at index {}", i));
  }
  return band;
}

}  // namespace marrowfin
