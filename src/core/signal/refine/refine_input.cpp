/*
 * Checks the settings, map, levels and signal before a refinement starts, and words the error when
 * one is unusable. check_refine_input stops at the first failing test, and their order matters:
 * check_map_shape bounds the map before check_signal slices the signal with it, and levels are
 * known to be finite before their spread is taken. scan_floats does the scanning for both levels
 * and signal. describe_bases_without_samples supplies wording for the map check, and refinement
 * steps that fail later use it too.
 */
#include "core/signal/refine/refine_input.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <fmt/format.h>

#include "core/signal/refine/bands.hpp"
#include "core/signal/refine/cost_range.hpp"
#include "core/signal/refine/refine_error.hpp"
#include "core/util/result.hpp"

namespace marrowfin {
namespace {

// Values scanned between tests of the flags: long enough for the loop to run
// branch-free in vector registers, short enough that a bad value is found
// without scanning far past it.
constexpr size_t kScanBlock = 1024;

// Call it with a non-finite value only: anything that is not NaN is reported as infinite.
const char* nonfinite_word(float v) { return std::isnan(v) ? "NaN" : "infinite"; }

// The last argument ends the sentence, as in "expected_levels[3] is NaN; refinement needs finite
// levels".
GeneralResult<void> check_finite(std::span<const float> values, const char* name, const char* needs) {
  const size_t bad = scan_floats(values).first_nonfinite;
  if (bad == FloatScan::npos) return {};
  return refine_error(
      fmt::format("{}[{}] is {}; refinement needs finite {}", name, bad, nonfinite_word(values[bad]), needs));
}

GeneralResult<void> check_penalty(const DwellPenalty& penalty) {
  if (!std::isfinite(penalty.weight) || penalty.weight < 0.0f) {
    const std::string value = std::isfinite(penalty.weight) ? fmt::format("{}", penalty.weight)
                                                            : nonfinite_word(penalty.weight);
    return refine_error(fmt::format("dwell_weight is {}; it must be a finite number, 0 or more", value));
  }
  // A NaN or non-positive target asks for the per-read default.
  if (std::isinf(penalty.target))
    return refine_error(
        "dwell_target is infinite; give a finite target, or 0 or None for the per-read default");
  return {};
}

// Levels carry something to refine against only when they differ, and their
// squared differences, which the fill sums, must fit in float32 (half its
// range: the rest is the dwell penalties').
GeneralResult<void> check_level_spread(std::span<const float> levels) {
  if (levels.size() < 2) return {};  // one base: nothing to move
  const auto [lo, hi] = std::minmax_element(levels.begin(), levels.end());
  if (*lo == *hi)
    return refine_error(
        fmt::format("expected_levels all equal {}; constant levels carry nothing to refine against", *lo));
  // Widened first because the difference alone can exceed float32: levels of -3e38 and 3e38 are
  // 6e38 apart, and the square of that still fits a double.
  const double spread = static_cast<double>(*hi) - static_cast<double>(*lo);
  if (spread * spread >= kHalfFloatRange)
    return refine_error(fmt::format("expected_levels range from {} to {}: their squared differences overflow "
                                    "float32; give levels on the scale of the normalised signal",
                                    *lo, *hi));
  return {};
}

// Needs a non-empty map. Once the end lies within the signal and no boundary decreases, all
// boundaries are valid sample positions.
GeneralResult<void> check_map_shape(std::span<const uint64_t> map, size_t signal_size) {
  if (map.back() > signal_size)
    return refine_error(fmt::format("map ends at sample {}, past the end of the signal ({} samples)",
                                    map.back(), signal_size));
  if (map.back() < map.front())
    return refine_error(fmt::format("map ends at sample {}, before its start ({})", map.back(), map.front()));
  if (map.back() == map.front())
    return refine_error(fmt::format("map covers no samples (starts and ends at {})", map.front()));
  // Equal neighbours pass: a base may own no samples as long as the map has enough in total. The
  // map 0, 4, 4, 6 is accepted with base 1 empty.
  for (size_t k = 1; k < map.size(); ++k) {
    if (map[k] < map[k - 1])
      return refine_error(fmt::format("map decreases at position {} ({} after {})", k, map[k], map[k - 1]));
  }
  const size_t bases = map.size() - 1;
  // With fewer samples than bases at least one base must be empty, so the description has
  // something to name. The map 0, 2, 2, 2 has 2 samples for 3 bases, and the text is "bases 1 to
  // 2".
  if (map.back() - map.front() < bases)
    return refine_error(fmt::format("seq_to_signal_map gives {} bases only {} samples: {}, and every base "
                                    "needs at least one; give them samples in the map",
                                    bases, map.back() - map.front(),
                                    describe_bases_without_samples(map).own_no_samples()));
  return {};
}

// Looks at samples [from, to) alone, so a NaN outside the map does not stop a refinement. The
// range must be non-empty and lie within the signal, as check_map_shape ensures.
GeneralResult<void> check_signal(std::span<const float> signal, uint64_t from, uint64_t to) {
  const auto covered = signal.subspan(from, to - from);
  const FloatScan scan = scan_floats(covered);
  if (scan.first_nonfinite != FloatScan::npos) {
    // The scan counts from the start of the slice: a hit at 24 in a map starting at 1000 is
    // signal[1024].
    const size_t bad = from + scan.first_nonfinite;
    return refine_error(
        fmt::format("signal[{}] is {}; refinement needs finite samples", bad, nonfinite_word(signal[bad])));
  }
  // One sample leaves nothing to move (the map's ends stay), so it is let through.
  if (scan.constant && covered.size() > 1)
    return refine_error(fmt::format("signal samples {} to {} all equal {}; a constant signal carries nothing "
                                    "to refine against",
                                    from, to - 1, covered.front()));
  return {};
}

}  // namespace

FloatScan scan_floats(std::span<const float> values) {
  FloatScan out;
  if (values.empty()) return out;
  const float* v = values.data();
  const float first = v[0];
  // Integer flags OR-ed over a block, with no branch in the loop, so that the
  // compiler keeps it in vector registers.
  uint32_t differs = 0;
  // differs carries over from block to block, while nonfinite starts at 0 in each, so a set flag
  // points into the current block.
  for (size_t at = 0; at < values.size(); at += kScanBlock) {
    const size_t stop = std::min(values.size(), at + kScanBlock);
    uint32_t nonfinite = 0;
    for (size_t i = at; i < stop; ++i) {
      // Exponent bits all set: NaN or infinite.
      nonfinite |= static_cast<uint32_t>((std::bit_cast<uint32_t>(v[i]) & 0x7f800000u) == 0x7f800000u);
      // Compared as floats, so 0.0 and -0.0 count as equal.
      differs |= static_cast<uint32_t>(v[i] != first);
    }
    if (nonfinite != 0) [[unlikely]] {
      // The flag shows that this block holds a non-finite value, which is what ends the loop below
      // without a bounds test.
      size_t i = at;
      while (std::isfinite(v[i])) ++i;
      out.first_nonfinite = i;
      out.constant = false;
      return out;
    }
  }
  out.constant = differs == 0;
  return out;
}

// Joins neighbouring empty bases into runs, spells out the first three and counts the bases in the
// rest. The map 0, 0, 5, 5, 5, 9, 9, 12, 12 gives "bases 0, 2 to 3, 5 and 1 more".
BasesWithoutSamples describe_bases_without_samples(std::span<const uint64_t> map) {
  constexpr size_t kRunsShown = 3;
  std::vector<std::string> runs;
  size_t count = 0, more = 0;
  for (size_t i = 0; i + 1 < map.size();) {
    if (map[i] != map[i + 1]) {
      ++i;
      continue;
    }
    // Base last + 1 ends at map[last + 2], so that index must exist before the run can grow.
    size_t last = i;
    while (last + 2 < map.size() && map[last + 1] == map[last + 2]) ++last;
    count += last - i + 1;
    if (runs.size() < kRunsShown)
      runs.push_back(last == i ? fmt::format("{}", i) : fmt::format("{} to {}", i, last));
    else
      more += last - i + 1;
    i = last + 1;
  }
  if (count == 0) return {"no bases", true};
  BasesWithoutSamples out{count == 1 ? "base " : "bases ", count > 1};
  for (size_t k = 0; k < runs.size(); ++k) {
    // " and " goes before the final run only when no "more" part follows, which brings its own.
    if (k > 0) out.text += k + 1 == runs.size() && more == 0 ? " and " : ", ";
    out.text += runs[k];
  }
  if (more > 0) out.text += fmt::format(" and {} more", more);
  return out;
}

GeneralResult<void> check_refine_input(const RefineSettings& settings, std::span<const float> signal,
                                       std::span<const uint64_t> map, std::span<const float> levels) {
  // Both emptiness tests come first because the map checks read front() and back(), which are
  // undefined on an empty span.
  if (map.empty())
    return refine_error("seq_to_signal_map is empty; it needs one boundary more than there are bases");
  if (levels.empty()) return refine_error("expected_levels is empty; it needs one level per base");
  MF_TRY(check_map_length(map.size(), levels.size()));
  if (settings.dwell_penalty) MF_TRY(check_penalty(*settings.dwell_penalty));
  MF_TRY(check_map_shape(map, signal.size()));
  MF_TRY(check_finite(levels, "expected_levels", "levels"));
  MF_TRY(check_level_spread(levels));
  return check_signal(signal, map.front(), map.back());
}

}  // namespace marrowfin
