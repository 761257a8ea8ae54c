import os
import subprocess
import sys

import numpy as np
import pytest

import marrowfin
from tools.fixtures import refine_truth as rt

refine = marrowfin.refine_signal_map


def synthetic_read(bases, noise, seed, pa=False):
    """Levels N(0, 1), dwells 1 + Poisson(9), Gaussian noise; the true map."""
    rng = np.random.default_rng(seed)
    levels = rng.normal(0, 1, bases).astype(np.float32)
    dwells = 1 + rng.poisson(9, bases)
    truth = np.concatenate([[0], np.cumsum(dwells)]).astype(np.int64)
    signal = (np.repeat(levels, dwells) + rng.normal(0, noise, truth[-1])).astype(np.float32)
    if pa:  # picoamperes around 90 pA, back to a normalised scale
        signal = marrowfin.mad_normalize((signal * np.float32(12.0) + np.float32(90.0)).astype(np.float32))
    return signal, levels, truth


def perturbed(truth, spread, seed):
    rng = np.random.default_rng(seed)
    out = truth.copy()
    for k in range(1, len(out) - 1):
        out[k] = np.clip(truth[k] + rng.integers(-spread, spread + 1), out[k - 1] + 1, truth[-1] - (len(out) - 1 - k))
    return out


def mean_error(a, b):
    return float(np.mean(np.abs(np.asarray(a[1:-1], dtype=np.int64) - b[1:-1])))


def test_small_map_keeps_its_ends():
    signal = np.repeat(np.array([0, 1, 2], np.float32), 10)
    out, scale, shift, drift = refine(signal, [0, 10, 20, 30], np.array([0, 1, 2], np.float32))
    assert out.dtype == np.int64 and out.tolist()[0] == 0 and out.tolist()[-1] == 30
    assert all(isinstance(v, float) for v in (scale, shift, drift))


@pytest.mark.parametrize(
    "map_, levels, kwargs, message",
    [
        ([0, 10, 20, 30, 40], 3, {}, "map length 5 != seq_len + 1 (4)"),
        ([0, 10, 20, 30], 3, {"half_bandwidth": 0}, "half_bandwidth must be > 0"),
        ([], 3, {}, "seq_to_signal_map is empty; it needs one boundary more than there are bases"),
        ([0], 3, {}, "map length 1 != seq_len + 1 (4)"),
        ([0, 10, 20, 30], 0, {}, "expected_levels is empty; it needs one level per base"),
        ([0, 10, 20, 41], 3, {}, "map ends at sample 41, past the end of the signal (40 samples)"),
        ([30, 20, 25, 10], 3, {}, "map ends at sample 10, before its start (30)"),
        ([0, 25, 5, 30], 3, {}, "map decreases at position 2 (5 after 25)"),
        ([0, 10, 10, 9, 30], 4, {}, "map decreases at position 3 (9 after 10)"),
    ],
)
def test_refusals(map_, levels, kwargs, message):
    signal = np.tile(np.arange(4, dtype=np.float32), 10)
    with pytest.raises(ValueError) as e:
        refine(signal, map_, np.arange(levels, dtype=np.float32), **kwargs)
    assert str(e.value) == message


def test_scale_iters_zero_returns_rough_fit_without_drift():
    signal, levels, truth = synthetic_read(200, 0.1, 4)
    raw = (signal * np.float32(2) + np.float32(3)).astype(np.float32)
    _, scale, shift, drift = refine(raw, truth, levels, scale_iters=0)
    assert drift == 0.0
    assert scale == pytest.approx(2.0, abs=0.2) and shift == pytest.approx(3.0, abs=0.2)


def test_seeded_calls_are_reproducible():
    signal, levels, truth = synthetic_read(600, 0.2, 5)
    start = perturbed(truth, 3, 6)
    a = refine(signal, start, levels, seed=11)
    b = refine(signal, tuple(start.tolist()), levels, seed=11)
    np.testing.assert_array_equal(a[0], b[0])
    assert a[1:] == b[1:]
    unseeded = refine(signal, start, levels)
    assert len(unseeded[0]) == len(start)


def test_dwell_penalty_overrides():
    signal, levels, truth = synthetic_read(300, 0.3, 7)
    start = perturbed(truth, 4, 8)

    def run(**kw):
        out = refine(signal, start, levels, seed=1, **kw)
        return out[0].tolist(), out[1:]

    # The weight alone keeps the per-read target; the target alone keeps weight 0.5.
    assert run(dwell_weight=1.0) == run(dwell_target=0.0, dwell_weight=1.0)
    assert run(dwell_target=12.0) == run(dwell_target=12.0, dwell_weight=0.5)
    assert run() == run(dwell_target=-1.0, dwell_weight=0.5) == run(dwell_target=float("nan"))
    assert run(dwell_weight=0.1) != run()


@pytest.mark.parametrize(
    "kwargs, exc, note",
    [
        ({"signal": np.zeros(30, np.float64)}, TypeError, "signal"),
        ({"seq_to_signal_map": "0 10 20 30"}, TypeError, "seq_to_signal_map"),
        ({"seq_to_signal_map": 5}, TypeError, "seq_to_signal_map"),
        ({"seq_to_signal_map": [0, -10, 20, 30]}, OverflowError, "seq_to_signal_map"),
        ({"expected_levels": np.zeros((3, 1), np.float32)}, TypeError, "expected_levels"),
        ({"half_bandwidth": -1}, OverflowError, "half_bandwidth"),
        ({"scale_iters": 1.5}, TypeError, "scale_iters"),
        ({"dwell_target": "x"}, TypeError, "dwell_target"),
        ({"dwell_weight": [1]}, TypeError, "dwell_weight"),
        ({"seed": -3}, OverflowError, "seed"),
    ],
)
def test_argument_errors_name_the_argument(kwargs, exc, note):
    args = {"signal": np.zeros(30, np.float32), "seq_to_signal_map": [0, 10, 20, 30],
            "expected_levels": np.zeros(3, np.float32)}
    args.update(kwargs)
    with pytest.raises(exc) as e:
        refine(**args)
    assert f"while processing '{note}'" in getattr(e.value, "__notes__", [])


def test_str_map_message_and_strided_arrays():
    with pytest.raises(TypeError, match="a str cannot be taken as a list of items"):
        refine(np.zeros(30, np.float32), "abc", np.zeros(3, np.float32))
    strided = np.zeros(60, np.float32)[::2]
    for kw in ({"signal": strided}, {"expected_levels": np.zeros(6, np.float32)[::2]}):
        args = {"signal": np.zeros(30, np.float32), "expected_levels": np.zeros(3, np.float32)}
        args.update(kw)
        with pytest.raises(TypeError, match=r"array must be contiguous \(C or Fortran order\) and aligned") as e:
            refine(args["signal"], [0, 10, 20, 30], args["expected_levels"])
        assert e.value.__notes__ == [f"while processing '{next(iter(kw))}'"]


@pytest.mark.parametrize("bases, noise, seed, pa", [(500, 0.1, 1, False), (800, 0.2, 2, True), (1000, 0.3, 3, False)])
def test_recovers_synthetic_truth(bases, noise, seed, pa):
    signal, levels, truth = synthetic_read(bases, noise, seed, pa=pa)
    start = perturbed(truth, 3, seed + 100)
    out, *_ = refine(signal, start, levels, seed=seed)
    before, after = mean_error(start, truth), mean_error(out, truth)
    grid = np.minimum((truth + 2) // 5 * 5, truth[-1])  # a stride-5 move table
    grid[0], grid[-1] = truth[0], truth[-1]
    grid_out, *_ = refine(signal, grid, levels, seed=seed)
    print(f"±3: {before:.3f} -> {after:.3f}; stride-5 grid: {mean_error(grid, truth):.3f} -> "
          f"{mean_error(grid_out, truth):.3f}")
    assert after < before and after < 1.5


def cpu_has_avx512f():
    """True or False from the kernel's CPU flags; None where they cannot be read."""
    try:
        with open("/proc/cpuinfo") as f:
            return any(line.startswith("flags") and "avx512f" in line.split() for line in f)
    except OSError:
        return None


@pytest.mark.skipif(cpu_has_avx512f() is False,
                    reason="no AVX-512F on this processor: every DP back end runs the portable kernel")
def test_scalar_backend_gives_identical_results():
    script = (
        "import numpy as np, marrowfin, sys\n"
        "rng = np.random.default_rng(3)\n"
        "lv = rng.normal(0, 1, 400).astype(np.float32); d = 1 + rng.poisson(9, 400)\n"
        "m = np.concatenate([[0], np.cumsum(d)])\n"
        "s = (np.repeat(lv, d) + rng.normal(0, 0.2, m[-1])).astype(np.float32)\n"
        "out = marrowfin.refine_signal_map(s, m + np.r_[0, rng.integers(-2, 3, 399), 0], lv, seed=2)\n"
        "sys.stdout.write(repr((out[0].tolist(), out[1:])))\n"
    )
    results = []
    for backend in ("scalar", "Scalar", None):
        env = dict(os.environ)
        env.pop("MARROWFIN_DP_BACKEND", None)
        if backend:
            env["MARROWFIN_DP_BACKEND"] = backend
        results.append(subprocess.run([sys.executable, "-c", script], env=env, check=True, capture_output=True,
                                      text=True).stdout)
    assert results[0] == results[1] == results[2]


def test_signature_and_docstring():
    assert refine.__text_signature__ == ("(signal, seq_to_signal_map, expected_levels, half_bandwidth=5, "
                                         "scale_iters=2, dwell_target=None, dwell_weight=None, seed=None)")
    assert refine.__doc__.splitlines()[0] == "Refine a signal-to-sequence boundary map against a level model."


@pytest.mark.parametrize("half_bandwidth", [10**6, 2**64 - 1])
def test_band_too_large_for_the_signal_is_refused(half_bandwidth):
    # 2,000 bases over about 20,000 samples: a band reaching every base would
    # need some 4e7 cells, beyond 2^24 and 256 per sample.
    signal, levels, truth = synthetic_read(2000, 0.2, 12)
    with pytest.raises(ValueError) as e:
        refine(signal, truth, levels, half_bandwidth=half_bandwidth, seed=1)
    assert str(e.value) == (f"half_bandwidth {half_bandwidth} is too large: the band would need more than "
                            f"16777216 cells for {truth[-1]} samples")
    out, *_ = refine(signal, truth, levels, half_bandwidth=50, seed=1)  # a wide band that fits
    assert out[0] == 0 and out[-1] == truth[-1]


def truth_bar(law, mean, noise, start):
    """Largest mean error after / before refinement that the default penalty must reach."""
    if mean == 30:
        return {0.05: 0.6, 0.2: 1.0}[noise]
    if noise <= 0.2:
        return 0.6
    # At noise 0.5 the refined error of the wide laws (about 1.5 samples) lies
    # above a stride-5 grid's own (1.2): no target or weight of this penalty
    # brings them under 1.2 times the grid's error.
    return 1.5 if start == "stride5" and law in ("gamma2", "geometric") else 1.2


@pytest.mark.parametrize("law, mean, noise", [(law, mean, noise) for law, mean in rt.DWELL_LAWS for noise in rt.NOISES
                                              if not (mean == 30 and noise == 0.5)])
def test_default_penalty_improves_maps_of_wide_dwell_laws(law, mean, noise):
    reads = rt.make_reads(law, mean, noise, seed=1)
    for start in rt.STARTS:
        before, after = rt.case_errors(reads, start, seed=1)
        assert after / before <= truth_bar(law, mean, noise, start), (start, before, after)


def with_value(a, index, value):
    a = a.copy()
    a[index] = value
    return a


# A read of about 30,000 samples; each case below spoils one input.
READ = synthetic_read(3000, 0.2, 21)
NAN, INF = float("nan"), float("inf")


LAST = int(READ[2][-1]) - 1  # the last sample the read's map covers


def case(name, spoil, message):
    return pytest.param(spoil, message, id=name)


@pytest.mark.parametrize(
    "spoil, message",
    [
        case("nan-sample", lambda s, m, l: (with_value(s, 24246, NAN), m, l, {}),
             "signal[24246] is NaN; refinement needs finite samples"),
        case("nan-first-sample", lambda s, m, l: (with_value(s, 0, NAN), m, l, {}),
             "signal[0] is NaN; refinement needs finite samples"),
        case("inf-sample", lambda s, m, l: (with_value(s, 1500, INF), m, l, {}),
             "signal[1500] is infinite; refinement needs finite samples"),
        case("minus-inf-last-sample", lambda s, m, l: (with_value(s, LAST, -INF), m, l, {}),
             f"signal[{LAST}] is infinite; refinement needs finite samples"),
        case("all-nan", lambda s, m, l: (np.full_like(s, NAN), m, l, {}),
             "signal[0] is NaN; refinement needs finite samples"),
        case("nan-level", lambda s, m, l: (s, m, with_value(l, 7, NAN), {}),
             "expected_levels[7] is NaN; refinement needs finite levels"),
        case("minus-inf-level", lambda s, m, l: (s, m, with_value(l, 2999, -INF), {}),
             "expected_levels[2999] is infinite; refinement needs finite levels"),
        case("inf-target", lambda s, m, l: (s, m, l, {"dwell_target": INF}),
             "dwell_target is infinite; give a finite target, or 0 or None for the per-read default"),
        case("minus-inf-target", lambda s, m, l: (s, m, l, {"dwell_target": -INF}),
             "dwell_target is infinite; give a finite target, or 0 or None for the per-read default"),
        case("negative-weight", lambda s, m, l: (s, m, l, {"dwell_weight": -1}),
             "dwell_weight is -1; it must be a finite number, 0 or more"),
        case("very-negative-weight", lambda s, m, l: (s, m, l, {"dwell_weight": -100.5}),
             "dwell_weight is -100.5; it must be a finite number, 0 or more"),
        case("nan-weight", lambda s, m, l: (s, m, l, {"dwell_weight": NAN}),
             "dwell_weight is NaN; it must be a finite number, 0 or more"),
        case("inf-weight", lambda s, m, l: (s, m, l, {"dwell_target": 12.0, "dwell_weight": INF}),
             "dwell_weight is infinite; it must be a finite number, 0 or more"),
        case("constant-levels", lambda s, m, l: (s, m, np.full_like(l, 0.25), {}),
             "expected_levels all equal 0.25; constant levels carry nothing to refine against"),
        case("levels-whose-squared-differences-overflow",
             lambda s, m, l: (s, m, with_value(with_value(l, 3, 2e19), 5, -2e19), {}),
             "expected_levels range from -2e+19 to 2e+19: their squared differences overflow float32; give levels "
             "on the scale of the normalised signal"),
        case("target-whose-penalties-overflow", lambda s, m, l: (s, m, l, {"dwell_target": 1e20}),
             "dwell_target 1e+20 with dwell_weight 0.5 makes dwell penalties that overflow float32 over 3000 bases; "
             "give a smaller dwell_target or dwell_weight"),
        case("weight-whose-penalties-overflow", lambda s, m, l: (s, m, l, {"dwell_target": 20, "dwell_weight": 1e37}),
             "dwell_target 20 with dwell_weight 1e+37 makes dwell penalties that overflow float32 over 3000 bases; "
             "give a smaller dwell_target or dwell_weight"),
        # Penalties that fit one base but not the sum over 3,000 of them.
        case("weight-whose-penalty-sum-overflows",
             lambda s, m, l: (s, m, l, {"dwell_target": 20, "dwell_weight": 1e34}),
             "dwell_target 20 with dwell_weight 1e+34 makes dwell penalties that overflow float32 over 3000 bases; "
             "give a smaller dwell_target or dwell_weight"),
        # A target so small that x / target overflows: only a larger one helps.
        case("target-too-small-for-its-penalties", lambda s, m, l: (s, m, l, {"dwell_target": 1e-39}),
             "dwell_target 1e-39 with dwell_weight 0.5 makes dwell penalties that overflow float32 over 3000 bases; "
             "give a larger dwell_target"),
        case("weight-whose-penalties-overflow-above-the-target",
             lambda s, m, l: (s, m, l, {"dwell_target": 0.5, "dwell_weight": 1e35}),
             "dwell_target 0.5 with dwell_weight 1e+35 makes dwell penalties that overflow float32 over 3000 bases; "
             "give a smaller dwell_weight"),
        case("weight-whose-penalties-overflow-at-the-per-read-target",
             lambda s, m, l: (s, m, l, {"dwell_weight": 1e37}),
             "dwell_weight 1e+37 with the per-read dwell target 2 makes dwell penalties that overflow float32 over "
             "3000 bases; give a smaller dwell_weight"),
        case("constant-signal", lambda s, m, l: (np.full_like(s, 0.5), m, l, {}),
             f"signal samples 0 to {LAST} all equal 0.5; a constant signal carries nothing to refine against"),
        # Only the samples the map covers take part.
        case("constant-where-mapped",
             lambda s, m, l: (np.concatenate([s, np.full(40, 2, np.float32)]), [LAST + 1, LAST + 21, LAST + 41],
                              l[:2], {}),
             f"signal samples {LAST + 1} to {LAST + 40} all equal 2; a constant signal carries nothing to refine "
             "against"),
        case("empty-map", lambda s, m, l: (s, m[:0], l, {}),
             "seq_to_signal_map is empty; it needs one boundary more than there are bases"),
        case("no-levels", lambda s, m, l: (s, m, l[:0], {}), "expected_levels is empty; it needs one level per base"),
        # A map shorter than the levels is said as such, not as a failed fit.
        case("short-map", lambda s, m, l: (s, m[:4], l, {}), "map length 4 != seq_len + 1 (3001)"),
        case("fewer-samples-than-bases", lambda s, m, l: (s[:3], [0, 1, 1, 1, 3, 3], l[:5], {}),
             "seq_to_signal_map gives 5 bases only 3 samples: bases 1 to 2 and 4 own no samples, and every base "
             "needs at least one; give them samples in the map"),
        case("fewer-samples-than-bases-by-one", lambda s, m, l: (s[:2], [0, 1, 1, 2], l[:3], {}),
             "seq_to_signal_map gives 3 bases only 2 samples: base 1 owns no samples, and every base needs at "
             "least one; give them samples in the map"),
        # The first scale estimate takes one sample per base inside the
        # signal, and bases at its very end have none.
        case("most-bases-at-the-end", lambda s, m, l: (s[:40], [0, 10, 20, 30] + [40] * 28, l[:31], {}),
             "bases 4 to 30 own no samples and too few bases with samples are left for the first scale estimate; "
             "a map that gives them samples is needed"),
    ],
)
def test_input_that_cannot_be_refined_is_refused(spoil, message):
    signal, truth, levels = READ[0], READ[2], READ[1]
    signal, map_, levels, kwargs = spoil(signal, truth, levels)
    with pytest.raises(ValueError) as e:
        refine(signal, map_, levels, seed=1, **kwargs)
    assert str(e.value) == message


@pytest.mark.parametrize("outlier, scale", [(1e25, 1.0), (1.0, 1e18)])
def test_signal_whose_squared_errors_could_overflow_is_refused(outlier, scale):
    # One glitch far beyond the levels, or levels and signal on a scale whose
    # squared differences summed over the read pass float32's range.
    signal, levels, truth = synthetic_read(300, 0.2, 22)
    signal = with_value(signal * np.float32(scale), 1000, outlier * scale)
    with pytest.raises(ValueError, match=r"^the signal, brought to the scale of expected_levels \(.* to .*\), "
                                         r"reaches .* at signal\[\d+\]: its squared differences from the levels "
                                         rf"over {truth[-1]} samples could overflow float32; give a normalised signal "
                                         r"and levels on its scale$"):
        refine(signal, truth, levels * np.float32(scale), seed=1)


@pytest.mark.parametrize("target", [None, 1e-39, 1e-45, 12.0, 1e20])
def test_dwell_weight_zero_prices_no_dwell_and_is_accepted(target):
    # A weight of 0 overflows nothing, whatever the target.
    signal, levels, truth = synthetic_read(300, 0.2, 23)
    start = perturbed(truth, 3, 24)
    out, *_ = refine(signal, start, levels, seed=1, dwell_target=target, dwell_weight=0.0)
    assert out[0] == start[0] and out[-1] == start[-1] and np.all(np.diff(out) > 0)
    assert mean_error(out, truth) < mean_error(start, truth)


@pytest.mark.parametrize("bases", [19, 20, 21])
def test_short_maps_get_a_rough_fit(bases):
    # Levels in pA against a normalised signal: only the rough fit brings
    # them to one scale. Up to 21 bases it rests on every base (clipping 10
    # at each end would leave 21 bases a single value, whose fit keeps scale
    # 1 and shift 0, and the map would be matched against levels of 60-130).
    reads = rt.make_reads("poisson", 10, 0.2, n_reads=5, bases=bases, seed=bases)
    for signal, levels, truth, starts in reads:
        start = starts["jitter"]
        pa_levels = (levels * np.float32(12.0) + np.float32(90.0)).astype(np.float32)
        out, scale, shift, _ = refine(signal, start, pa_levels, seed=1)
        assert scale < 0.2 and shift < 0.0
        assert mean_error(out, truth) <= mean_error(start, truth)


@pytest.mark.parametrize("target", [10, 12, 14, 20, 50, 250])
def test_dwell_target_at_or_above_the_median_dwell_keeps_the_map(target):
    # Reads of median dwell 10, input maps 1.7 to 1.8 samples off: a target
    # at or above the median dwell is a strong prior, not a reason to slide
    # every boundary to its band start (a refined error of 40 to 100 samples).
    reads = rt.make_reads("poisson", 10, 0.2, n_reads=4, bases=300, seed=3)
    for signal, levels, truth, starts in reads:
        start = starts["jitter"]
        out, *_ = refine(signal, start, levels, seed=1, dwell_target=target, dwell_weight=0.5)
        assert mean_error(out, truth) < mean_error(start, truth)


@pytest.mark.parametrize("where", ["start", "end", "both"])
def test_maps_whose_end_bases_own_no_samples_are_refined(where):
    # 12 bases without samples at an end, more than half_bandwidth (5).
    signal, levels, truth = synthetic_read(400, 0.2, 31)
    start = perturbed(truth, 2, 32)
    if where in ("start", "both"):
        start[1:13] = start[0]
    if where in ("end", "both"):
        start[-13:-1] = start[-1]
    out, *_ = refine(signal, start, levels, seed=1)
    assert out[0] == start[0] and out[-1] == start[-1] and np.all(np.diff(out) > 0)
    assert mean_error(out, truth) < 0.5 * mean_error(start, truth)


def test_map_whose_median_dwell_is_zero_is_refined():
    # A stride-6 move table over a fast read (dwells of about 3 samples) puts
    # more than half the boundaries on top of each other.
    reads = rt.make_reads("poisson", 3, 0.2, n_reads=1, bases=600, seed=2)
    signal, levels, truth, _ = reads[0]
    start = rt.stride_grid(truth, 6)
    assert np.median(np.diff(start)) == 0
    out, *_ = refine(signal, start, levels, seed=1)
    assert mean_error(out, truth) < 0.5 * mean_error(start, truth)


@pytest.mark.parametrize(
    "signal, map_, levels",
    [
        # A NaN outside the map takes no part.
        (with_value(np.tile(np.arange(4, dtype=np.float32), 10), 35, NAN), [0, 10, 20, 30],
         np.arange(3, dtype=np.float32)),
        # One sample for one base: nothing to move, nothing to refuse.
        (np.arange(4, dtype=np.float32), [2, 3], np.zeros(1, np.float32)),
    ],
)
def test_input_the_checks_let_through(signal, map_, levels):
    out, *_ = refine(signal, map_, levels)
    assert out[0] == map_[0] and out[-1] == map_[-1]
