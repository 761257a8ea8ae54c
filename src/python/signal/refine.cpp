/*
 * Gives Python the function refine_signal_map, which adjusts the boundaries between a read's
 * signal and its bases. The wrapper converts all arguments first, then builds the settings, checks
 * the two arrays and calls refine_signal_map_core. refine_result turns the outcome into a Python
 * tuple, and an error from the core becomes a ValueError.
 */
#include "python/signal/refine.hpp"

#include <array>
#include <optional>
#include <vector>

#include "core/signal/refine/refine.hpp"
#include "python/kit/args.hpp"
#include "python/kit/array_arg.hpp"
#include "python/kit/entry.hpp"
#include "python/kit/errors.hpp"
#include "python/kit/ref.hpp"

namespace marrowfin::py {
namespace {

// Any sequence but a str, each element an integer in 0..2^64-1.
bool to_boundary_map(PyObject* o, std::vector<uint64_t>& out) {
  // A str is itself a sequence, so "123" would otherwise be walked character by character and fail
  // on "1" with a less helpful message.
  if (PyUnicode_Check(o)) {
    raise_str_not_list();
    return false;
  }
  // Returning false from the callback ends the walk. Values are appended as they come, so `out`
  // should start empty and is incomplete after a failure.
  return for_each_in_sequence(o, [&](PyObject* item) {
    uint64_t v;
    if (!to_u64(item, v)) return false;
    out.push_back(v);
    return true;
  });
}

PyObject* refine_result(RefineResult&& r) {
  // Copied into signed 64-bit integers, the element type that the function's doc promises for the
  // returned map.
  std::vector<int64_t> map(r.map.begin(), r.map.end());
  Ref array = Ref::steal(numpy_array_from_vector(std::move(map)));
  if (!array) return nullptr;
  // The "O" format takes its own reference to the array. `array` still drops its reference on
  // return, which leaves the tuple as the owner.
  return Py_BuildValue("(Oddd)", array.get(), static_cast<double>(r.scale), static_cast<double>(r.shift),
                       static_cast<double>(r.drift));
}

PyObject* refine_signal_map(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Params<8> params{"refine_signal_map()",
                                {"signal", "seq_to_signal_map", "expected_levels", "half_bandwidth",
                                 "scale_iters", "dwell_target", "dwell_weight", "seed"},
                                3};
  BoundArgs<8> a;
  if (!params.bind(args, kwargs, a)) return nullptr;
  ArrayArg signal, levels;
  std::vector<uint64_t> map;
  // The same defaults stand in the signature text of kRefineSignalMap; keep the two in step.
  size_t half_bandwidth = 5, scale_iters = 2;
  std::optional<float> dwell_target, dwell_weight;
  std::optional<uint64_t> seed;
  // An argument that is left out is null in `a`, hence the tests on a[5] to a[7] before
  // converting. None and a missing argument both end as an empty optional.
  if (!convert("signal", [&] { return to_array<float>(a[0], 1, signal); }) ||
      !convert("seq_to_signal_map", [&] { return to_boundary_map(a[1], map); }) ||
      !convert("expected_levels", [&] { return to_array<float>(a[2], 1, levels); }) ||
      !convert_given("half_bandwidth", a[3], half_bandwidth) ||
      !convert_given("scale_iters", a[4], scale_iters) ||
      (a[5] && !convert("dwell_target", [&] { return to_optional(a[5], dwell_target); })) ||
      (a[6] && !convert("dwell_weight", [&] { return to_optional(a[6], dwell_weight); })) ||
      (a[7] && !convert("seed", [&] { return to_optional(a[7], seed); })))
    return nullptr;

  RefineSettings settings = RefineSettings::move_table_refinement(half_bandwidth, scale_iters, seed);
  // Giving either value replaces the preset's penalty, and the other one falls back.
  // dwell_weight=2 alone gives a target of 0, which means it is resolved per read; dwell_target=30
  // alone gives {30, 0.5}.
  if (dwell_target || dwell_weight)
    settings.dwell_penalty = DwellPenalty{dwell_target.value_or(0.0f), dwell_weight.value_or(0.5f)};
  // Checked after the last conversion, because converting an argument can run Python code, which
  // might change an array that had been checked earlier.
  if (!check_before_use("signal", signal) || !check_before_use("expected_levels", levels)) return nullptr;

  auto result = refine_signal_map_core(settings, signal.elements<float>(), map, levels.elements<float>());
  if (!result) return error_to_value_error(result.error());
  return refine_result(std::move(*result));
}

// As an example of the trimming described in the text: for k = 5, dominant_base = 2 and n = 100,
// lo is 2 and hi is 100 - 2 = 98. The caller passes map[2:99], 97 boundaries, with levels[2:98],
// 96 bases.
PyMethodDef kRefineSignalMap = {
    "refine_signal_map", MF_VARARGS(refine_signal_map), METH_VARARGS | METH_KEYWORDS,
    "refine_signal_map(signal, seq_to_signal_map, expected_levels, half_bandwidth=5, scale_iters=2, "
    "dwell_target=None, dwell_weight=None, seed=None)\n--\n\n"
    "Refine a signal-to-sequence boundary map against a level model.\n\n"
    "Uses the move-table preset: a least-squares rough rescale over 19 signal/level quantile\n"
    "pairs, then `scale_iters` passes (at least one) of banded dynamic programming within\n"
    "`half_bandwidth` bases of the current map, each followed by a Theil-Sen rescale with\n"
    "drift over at most 200 bases (reproducible when `seed` is given).\n\n"
    "signal: 1-D float32 array, already normalised (for example by `mad_normalize`).\n"
    "seq_to_signal_map: n + 1 sample boundaries; base i owns samples [map[i], map[i + 1]).\n"
    "expected_levels: 1-D float32 array of the n bases' expected levels, each matched as given:\n"
    "the 0.0 that `KmerTable.extract_levels` leaves at the end bases no kmer reaches would\n"
    "pull their boundaries off. Leave those bases out: pass `map[lo:hi + 1]` and\n"
    "`levels[lo:hi]`, with lo = dominant_base and hi = n - (k - 1 - dominant_base).\n"
    "dwell_target, dwell_weight: the dwell-length penalty, a prior on dwells of up to\n"
    "clamp(ceil(target), 4, 256) samples (longer ones cost nothing), in the levels' squared\n"
    "units: a weight that suits pA levels is far stronger against normalised ones, and a\n"
    "target that does not fit the read's dwells can leave the map worse than it came. By\n"
    "default (and whenever the target is not above 0) the target is resolved per read as a\n"
    "fifth of the median dwell of the input map; the weight defaults to 0.5, and a weight of\n"
    "0 prices no dwell.\n\n"
    "Returns `(refined_seq_to_signal_map, scale, shift, drift)`: an int64 array whose first and\n"
    "last boundaries equal the input's, and the rescale parameters, returned for inspection\n"
    "only: they would be applied as (signal[i] - shift - drift * i) / scale."};

}  // namespace

PyMethodDef* refine_signal_map_def() { return &kRefineSignalMap; }

}  // namespace marrowfin::py
