import math
from fractions import Fraction

import numpy as np
import pytest
import scipy.stats

import marrowfin
from signal_references import READS_NEAR_THE_FLOAT32_LIMIT, select_median

NAN = np.float32(np.nan)


def random_case(seed, n=400, m=120):
    rng = np.random.default_rng(seed)
    signal = rng.normal(80, 12, size=n).astype(np.float32)
    starts = rng.integers(-5, n + 5, size=m)
    spans = np.stack([starts, starts + rng.integers(-2, 25, size=m)], axis=1).astype(np.int64)
    return signal, spans


def resolve(s, e, n, clamp):
    if clamp:
        s, e = max(s, 0), min(e, n)
        return (s, e) if s < e else None
    return (s, e) if 0 <= s < e <= n else None


def normalised(signal, mad_floor):
    if mad_floor is None:
        return signal.astype(np.float64)
    med = select_median(signal)
    with np.errstate(over="ignore", invalid="ignore"):
        mad = select_median(np.abs(signal - med))
        # MAD * 1.4826 in float32, or exact where that overflows.
        scale = float(mad * np.float32(1.4826))
        if np.isinf(scale) and np.isfinite(mad):
            scale = float(mad) * float(np.float32(1.4826))
    return (signal.astype(np.float64) - float(med)) / (scale if mad > np.float32(mad_floor) else 1.0)


@pytest.mark.parametrize("bounds", ["skip", "clamp"])
@pytest.mark.parametrize("mad_floor", [None, 0.5])
@pytest.mark.parametrize("seed", [1, 2])
def test_columns_match_numpy_and_scipy(bounds, mad_floor, seed):
    signal, spans = random_case(seed)
    out = marrowfin.span_statistics(signal, spans, mad_floor, median=True, range=True, skew=True,
                                    kurtosis=True, bounds=bounds)
    assert len(out) == 7 and all(c.dtype == np.float32 and c.shape == (len(spans),) for c in out)
    dwell, mean, sd, median, rng_, skew, kurt = out
    v = normalised(signal, mad_floor)
    resolved = 0
    for i, (s, e) in enumerate(spans):
        r = resolve(s, e, len(signal), bounds == "clamp")
        if r is None:
            assert all(np.isnan(c[i]) for c in out)
            continue
        resolved += 1
        seg = v[r[0]:r[1]]
        seg32 = seg.astype(np.float32)
        assert dwell[i] == r[1] - r[0]
        np.testing.assert_allclose(mean[i], seg.mean(), rtol=1e-6, atol=1e-6)
        np.testing.assert_allclose(sd[i], seg.std(ddof=0), rtol=1e-4, atol=1e-5)
        assert median[i] == np.median(seg32)
        assert rng_[i] == np.ptp(seg32)
        if len(seg) > 1 and seg32.std() > 0:
            np.testing.assert_allclose(skew[i], scipy.stats.skew(seg32.astype(np.float64), bias=True),
                                       rtol=1e-4, atol=1e-5)
            np.testing.assert_allclose(kurt[i], scipy.stats.kurtosis(seg32.astype(np.float64), bias=True),
                                       rtol=1e-4, atol=1e-5)
    assert resolved > 50


def test_median_select_equals_numpy_median_on_nan_free_data():
    rng = np.random.default_rng(3)
    for n in [1, 2, 3, 4, 9, 10, 57, 58]:
        x = rng.integers(0, 6, size=n).astype(np.float32)  # many ties
        (_, _, _, med) = marrowfin.span_statistics(x, np.array([[0, n]]), median=True)
        assert med[0] == np.median(x), n


def test_sort_convention_equals_numpy_median_with_nan():
    rng = np.random.default_rng(4)
    x = rng.normal(size=300).astype(np.float32)
    x[rng.integers(0, 300, size=6)] = np.nan
    starts = rng.integers(0, 280, size=80)
    spans = np.stack([starts, starts + rng.integers(1, 30, size=80)], axis=1)
    spans = np.minimum(spans, 300)
    (_, _, _, med) = marrowfin.span_statistics(x, spans, median=True, median_convention="sort")
    for i, (s, e) in enumerate(spans):
        np.testing.assert_equal(med[i], np.median(x[s:e]))


def test_known_span():
    x = np.array([1, 2, 3, 4], dtype=np.float32)
    for conv in ["select", "sort"]:
        d, m, s, med, r, sk, k = marrowfin.span_statistics(x, np.array([[0, 4]]), median=True, range=True,
                                                           skew=True, kurtosis=True, median_convention=conv)
        assert (d[0], m[0], med[0], r[0], sk[0]) == (4, 2.5, 2.5, 3, 0)
        assert s[0] == np.float32(np.sqrt(1.25))
        assert k[0] == pytest.approx(-1.36, abs=1e-6)


def test_bounds_modes():
    x = np.arange(10, dtype=np.float32)
    spans = np.array([[-1, 5], [3, 3], [5, 2], [8, 20]])
    d_skip = marrowfin.span_statistics(x, spans)[0]
    d_clamp = marrowfin.span_statistics(x, spans, bounds="clamp")[0]
    np.testing.assert_array_equal(d_skip, [NAN, NAN, NAN, NAN])
    np.testing.assert_array_equal(d_clamp, [5, NAN, NAN, 2])


def test_single_sample_and_constant_spans():
    x = np.array([3, 7, 7, 7, 7], dtype=np.float32)
    out = marrowfin.span_statistics(x, np.array([[0, 1], [1, 5]]), median=True, range=True, skew=True,
                                    kurtosis=True)
    for i, med in [(0, 3), (1, 7)]:
        assert [c[i] for c in out[2:]] == [0, med, 0, 0, 0]


def test_nan_inside_span():
    x = np.array([1, np.nan, 2], dtype=np.float32)
    spans = np.array([[0, 3]])
    _, mean, sd, med, rng_, sk, k = marrowfin.span_statistics(x, spans, median=True, range=True, skew=True,
                                                              kurtosis=True)
    assert np.isnan(mean[0]) and np.isnan(sd[0]) and med[0] == 2 and np.isnan(rng_[0])
    assert np.isnan(sk[0]) and np.isnan(k[0])
    assert np.isnan(marrowfin.span_statistics(x, spans, median=True, median_convention="sort")[3][0])


def reference_moments(seg):
    """numpy's sd and scipy's bias=True skew and kurtosis of float32 samples;
    a constant span has skew and kurtosis 0 here, where scipy gives NaN."""
    seg = np.asarray(seg, dtype=np.float32).astype(np.float64)
    with np.errstate(invalid="ignore"):
        sd = np.std(seg)
        if sd == 0:
            return sd, 0.0, 0.0
        return sd, scipy.stats.skew(seg, bias=True), scipy.stats.kurtosis(seg, bias=True)


SPANS_WITH_ODD_VALUES = {
    "nan": [1, np.nan, 2, 4],
    "+inf": [1, np.inf, 2, 4],
    "-inf": [1, -np.inf, 2, 4],
    "+inf and -inf": [np.inf, 1, -np.inf],
    "nan and inf": [3, np.nan, np.inf],
    "one inf": [np.inf],
    "all +inf": [np.inf, np.inf, np.inf],
    "one nan": [np.nan],
    "constant": [7, 7, 7, 7],
    "one sample": [3],
}


@pytest.mark.parametrize("mad_floor", [None, 0.5])
@pytest.mark.parametrize("values", SPANS_WITH_ODD_VALUES.values(), ids=SPANS_WITH_ODD_VALUES.keys())
def test_sd_skew_and_kurtosis_of_a_span_with_odd_values_are_numpys_and_scipys(values, mad_floor):
    # The span sits between clean ones, in one read and as one read of a
    # batch; with mad_floor the read's median and MAD stay finite (the odd
    # samples are few), so NaN and infinities keep their kind.
    before, after = np.arange(10, 20, dtype=np.float32), np.arange(30, 50, dtype=np.float32)
    x = np.concatenate([before, np.array(values, dtype=np.float32), after])
    spans = np.array([[0, 10], [10, 10 + len(values)], [10 + len(values), len(x)]], dtype=np.int64)
    single = marrowfin.span_statistics(x, spans, mad_floor, skew=True, kurtosis=True)
    batch = marrowfin.span_statistics_batch(x, np.array([0, len(x)], dtype=np.int64), spans, 3, mad_floor,
                                            skew=True, kurtosis=True)
    v = normalised(x, mad_floor)
    for out in [single, [c[0] for c in batch]]:
        for i, (s, e) in enumerate(spans):
            sd, skew, kurt = reference_moments(v[s:e])
            np.testing.assert_allclose([out[2][i], out[3][i], out[4][i]], [sd, skew, kurt], rtol=1e-4, atol=1e-6,
                                       equal_nan=True, err_msg=f"span {i}")


def constant_span_whose_variance_rounds_below_zero():
    """A read and a span of it holding one value repeated, whose variance
    from the prefix sums over the read comes out a tiny negative."""
    rng = np.random.default_rng(1)
    for _ in range(1000):
        x = rng.normal(90, 12, size=int(rng.integers(1, 200))).astype(np.float32)
        n = int(rng.integers(2, 30))
        read = np.concatenate([x, np.full(n, np.float32(rng.normal(90, 12)))])
        p1 = np.cumsum(np.concatenate([[0.0], read.astype(np.float64)]))
        p2 = np.cumsum(np.concatenate([[0.0], read.astype(np.float64) ** 2]))
        mean = (p1[-1] - p1[len(x)]) / n
        if (p2[-1] - p2[len(x)]) / n - mean * mean < 0:
            return read, np.array([[0, len(read)], [len(x), len(read)]], dtype=np.int64)
    raise AssertionError("no such span found")


def test_a_constant_span_whose_variance_rounds_below_zero_has_sd_zero():
    read, spans = constant_span_whose_variance_rounds_below_zero()
    _, _, sd, skew, kurt = marrowfin.span_statistics(read, spans, skew=True, kurtosis=True)
    assert (sd[1], skew[1], kurt[1]) == (0, 0, 0)


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_non_finite_sample_reaches_only_its_own_spans(bad):
    x = np.arange(20, dtype=np.float32)
    x[5] = bad
    spans = np.array([[0, 4], [4, 6], [6, 10], [12, 20], [0, 20]])
    _, mean, sd = marrowfin.span_statistics(x, spans)
    clean = np.arange(20, dtype=np.float64)
    for i in [0, 2, 3]:
        s, e = spans[i]
        assert mean[i] == np.float32(clean[s:e].mean())
        assert sd[i] == np.float32(clean[s:e].std())
    for i in [1, 4]:
        assert not np.isfinite(mean[i]) and np.isnan(sd[i])
        if not np.isnan(bad):
            assert mean[i] == bad


def test_with_mad_floor_nan_samples_move_the_reads_median_and_mad():
    # NaN samples after the span: only mad_floor lets them reach it, through
    # the read's median and MAD; a read mostly NaN normalises to NaN.
    x = np.arange(10, dtype=np.float32)
    spans = np.array([[0, 10]])
    for nan_count, want in [(3, normalised(np.concatenate([x, [NAN] * 3]), 0.5)[:10].mean()), (11, np.nan)]:
        y = np.concatenate([x, np.full(nan_count, NAN)])
        assert marrowfin.span_statistics(y, spans)[1][0] == 4.5
        np.testing.assert_allclose(marrowfin.span_statistics(y, spans, 0.5)[1][0], want, rtol=1e-6)
    assert marrowfin.span_statistics(x, spans, 0.5)[1][0] == pytest.approx(0.0, abs=1e-7)


def test_mad_floor_flat_read_is_only_centred():
    x = np.full(12, 3.0, dtype=np.float32)
    _, mean, sd = marrowfin.span_statistics(x, np.array([[0, 5], [5, 12]]), 0.0)
    np.testing.assert_array_equal(mean, [0, 0])
    np.testing.assert_array_equal(sd, [0, 0])


def test_mad_floor_above_mad_shifts_only():
    x = np.array([10, 11, 12, 13, 14], dtype=np.float32)
    _, mean, _ = marrowfin.span_statistics(x, np.array([[0, 5]]), 100.0)
    assert mean[0] == 0.0


@pytest.mark.parametrize("mad_floor", [0.0, -0.0, float("nan"), float("inf")])
def test_mad_floor_that_never_divides_by_zero_is_taken(mad_floor):
    # A flat read (MAD 0) is centred, never divided: every mean is 0.
    _, mean, _ = marrowfin.span_statistics(np.full(6, 3.0, dtype=np.float32), np.array([[0, 6]]), mad_floor)
    assert mean[0] == 0.0


@pytest.mark.parametrize("fill", [0.0, 7.5])
def test_fill_value_in_every_column(fill):
    out = marrowfin.span_statistics(np.arange(4, dtype=np.float32), np.array([[3, 1]]), fill=fill, median=True,
                                    range=True, skew=True, kurtosis=True)
    assert [c[0] for c in out] == [fill] * 7


def test_empty_signal_or_spans():
    out = marrowfin.span_statistics(np.zeros(0, dtype=np.float32), np.array([[0, 1]]))
    assert all(np.isnan(c[0]) for c in out)
    out = marrowfin.span_statistics(np.arange(3, dtype=np.float32), np.zeros((0, 2), dtype=np.int64))
    assert len(out) == 3 and all(c.shape == (0,) and c.dtype == np.float32 for c in out)


def test_column_selection_and_order():
    x = np.arange(10, dtype=np.float32)
    spans = np.array([[0, 10]])
    assert len(marrowfin.span_statistics(x, spans)) == 3
    out = marrowfin.span_statistics(x, spans, median=True, kurtosis=True)
    assert len(out) == 5 and out[3][0] == 4.5
    out = marrowfin.span_statistics(x, spans, skew=True)
    assert len(out) == 4 and out[3][0] == 0


def test_fortran_ordered_spans_read_as_numpy_indexes_them():
    starts, ends = np.array([0, 10, 20]), np.array([10, 20, 30])
    f_spans = np.vstack([starts, ends]).T
    assert f_spans.flags.f_contiguous and not f_spans.flags.c_contiguous
    x = np.random.default_rng(5).normal(size=30).astype(np.float32)
    got = marrowfin.span_statistics(x, f_spans, median=True)
    want = marrowfin.span_statistics(x, np.ascontiguousarray(f_spans), median=True)
    for g, w in zip(got, want):
        np.testing.assert_array_equal(g, w)
    np.testing.assert_array_equal(got[0], [10, 10, 10])


@pytest.mark.parametrize("kwargs, message", [
    ({"bounds": "Clamp"}, "bounds must be 'skip' or 'clamp', got \"Clamp\""),
    ({"bounds": "Clamp", "median_convention": "x"}, "bounds must be 'skip' or 'clamp', got \"Clamp\""),
    ({"median_convention": "Sort"}, "median_convention must be 'select' or 'sort', got \"Sort\""),
    ({"bounds": 'a"b\\c\n'}, 'bounds must be \'skip\' or \'clamp\', got "a\\"b\\\\c\\n"'),
    ({"mad_floor": -1}, "mad_floor is -1; it must be 0 or more, or None"),
    ({"mad_floor": -1e-30}, "mad_floor is -1e-30; it must be 0 or more, or None"),
    ({"mad_floor": float("-inf")}, "mad_floor is -inf; it must be 0 or more, or None"),
    ({"mad_floor": -1, "bounds": "x"}, "bounds must be 'skip' or 'clamp', got \"x\""),
])
def test_option_errors(kwargs, message):
    with pytest.raises(ValueError) as info:
        marrowfin.span_statistics(np.zeros(3, dtype=np.float32), np.zeros((1, 2), dtype=np.int64), **kwargs)
    assert str(info.value) == message


def test_argument_errors():
    x = np.zeros(3, dtype=np.float32)
    for shape in [(4, 3), (3, 1), (0, 5)]:
        with pytest.raises(ValueError) as info:
            marrowfin.span_statistics(x, np.zeros(shape, dtype=np.int64))
        assert str(info.value) == f"spans must have shape (n, 2), got {shape}"
    with pytest.raises(TypeError) as info:
        marrowfin.span_statistics(x, np.zeros((4, 2), dtype=np.int32))
    assert info.value.__notes__ == ["while processing 'spans'"]
    with pytest.raises(TypeError, match=r"^array must be contiguous \(C or Fortran order\) and aligned\n"
                                        r"while processing 'spans'$"):
        marrowfin.span_statistics(x, np.zeros((4, 4), dtype=np.int64)[:, ::2])
    with pytest.raises(TypeError):
        marrowfin.span_statistics(x, np.zeros((1, 2), dtype=np.int64), None, True)  # keyword-only
    with pytest.raises(TypeError) as info:
        marrowfin.span_statistics(x, np.zeros((1, 2), dtype=np.int64), median=1)
    assert info.value.__notes__ == ["while processing 'median'"]
    assert marrowfin.span_statistics.__text_signature__ == (
        '(signal, spans, mad_floor=None, *, median=False, range=False, skew=False, kurtosis=False, '
        'fill=None, bounds="skip", median_convention="select")')


def single_and_batch(x, spans, mad_floor=None, **kwargs):
    """span_statistics of one read, after checking that the read's row of a
    batch, placed after a read of far larger samples, equals it bit for bit."""
    single = marrowfin.span_statistics(x, spans, mad_floor, **kwargs)
    neighbour = np.full(5, 1e30, dtype=np.float32)
    flat = np.concatenate([neighbour, x])
    offsets = np.array([0, len(neighbour), len(flat)], dtype=np.int64)
    batch = marrowfin.span_statistics_batch(flat, offsets, np.concatenate([spans, spans]), len(spans), mad_floor,
                                            **kwargs)
    for s, b in zip(single, batch):
        assert s.tobytes() == b[1].tobytes()
    return single


def assert_mean_and_sd_from_own_samples(mean, sd, v, spans):
    """Mean and sd of each span right to single precision, against float64
    numpy on that span's own samples: the mean within 1e-6 of the span's root
    mean square, the sd within 1e-6 of itself (and within float32's spacing
    where that is coarser, below its smallest normal number)."""
    for i, (s, e) in enumerate(spans):
        seg = v[s:e]
        want_mean, want_sd = seg.mean(), seg.std()
        scale = np.sqrt(np.mean(seg * seg))
        assert abs(float(mean[i]) - want_mean) <= max(1e-6 * scale, np.spacing(np.float32(abs(want_mean)))), \
            f"span {i}: mean {mean[i]} vs {want_mean}"
        assert abs(float(sd[i]) - want_sd) <= max(1e-6 * want_sd, np.spacing(np.float32(want_sd))), \
            f"span {i}: sd {sd[i]} vs {want_sd}"


READS_WITH_FAR_LARGER_OR_SMALLER_SAMPLES = {
    "1e8 first": ([1e8, 50, 51, 52, 53, 54, 55], [[0, 1], [1, 4], [4, 7]]),
    "1e12 first": ([1e12, 50, 51, 52, 53, 54, 55], [[0, 1], [1, 4], [4, 7]]),
    "3e38 first": ([3e38, 50, 51, 52, 53, 54, 55], [[0, 1], [1, 4], [4, 7]]),
    "-3e38 first": ([-3e38, 50, 51, 52, 53, 54, 55], [[0, 1], [1, 4], [4, 7]]),
    "1e12 between": ([50, 51, 52, 1e12, 53, 54, 55], [[0, 3], [3, 4], [4, 7]]),
    "1e-20 after": ([50, 51, 52, 1e-20, 2e-20, 3e-20], [[0, 3], [3, 6]]),
    "1e-40 after": ([50, 51, 52, 1e-40, 2e-40, 4e-40], [[0, 3], [3, 6]]),
    "1e-20 after a long read": (list(np.random.default_rng(6).normal(90, 12, 5000)) + [1e-20, 3e-20, 2e-20],
                                [[0, 5000], [5000, 5003]]),
    "a long span after its far first sample": ([1e6] + [0] * 9999 + [5, 6], [[0, 10_000], [10_000, 10_002]]),
    "a hundredth of a pA after a long read": (list(np.random.default_rng(7).normal(90, 12, 100_000))
                                              + [90, 90.01, 90, 90.01], [[0, 100_000], [100_000, 100_004]]),
}


@pytest.mark.parametrize("mad_floor", [None, 0.5])
@pytest.mark.parametrize("overlapping", [False, True], ids=["spans apart", "spans overlapping"])
@pytest.mark.parametrize("samples, spans", READS_WITH_FAR_LARGER_OR_SMALLER_SAMPLES.values(),
                         ids=READS_WITH_FAR_LARGER_OR_SMALLER_SAMPLES.keys())
def test_a_spans_mean_and_sd_come_from_its_own_samples(samples, spans, overlapping, mad_floor):
    x = np.array(samples, dtype=np.float32)
    spans = np.array(spans + ([[0, len(x)]] if overlapping else []), dtype=np.int64)
    _, mean, sd = single_and_batch(x, spans, mad_floor)
    assert_mean_and_sd_from_own_samples(mean, sd, normalised(x, mad_floor), spans)


def test_ordinary_spans_after_a_large_sample_read_as_without_it():
    x = np.array([1e12, 50, 51, 52, 53, 54, 55], dtype=np.float32)
    _, mean, sd = single_and_batch(x, np.array([[0, 1], [1, 4], [4, 7]]))
    assert list(mean[1:]) == [51, 54] and list(sd[1:]) == [np.float32(np.sqrt(2 / 3))] * 2


def test_spans_mean_and_sd_over_reads_of_mixed_scales():
    # Stretches of pA-like noise at very different levels and spreads, with
    # overlapping spans of every length that cross between them.
    rng = np.random.default_rng(8)
    parts = [rng.normal(level, spread, size=int(rng.integers(1, 300)))
             for level, spread in zip(10.0 ** rng.uniform(-6, 9, 40), 10.0 ** rng.uniform(-8, 3, 40))]
    x = np.concatenate(parts).astype(np.float32)
    starts = rng.integers(0, len(x) - 1, size=2000)
    spans = np.stack([starts, np.minimum(starts + rng.integers(1, 60, size=2000), len(x))], axis=1)
    _, mean, sd = single_and_batch(x, spans)
    assert_mean_and_sd_from_own_samples(mean, sd, x.astype(np.float64), spans)


def test_constant_spans_at_pa_levels_have_sd_skew_and_kurtosis_zero():
    # Each read: noise, then one value repeated; spans laid apart in some
    # reads and overlapping in others.
    rng = np.random.default_rng(9)
    for case in range(300):
        level = np.float32(rng.uniform(50, 250))
        before = rng.normal(level, 12, size=int(rng.integers(0, 2000))).astype(np.float32)
        x = np.concatenate([before, np.full(int(rng.integers(1, 4001)), level)])
        spans = [[len(before), len(x)]] + ([[0, len(before)]] if len(before) else [])
        if case % 2:
            spans.append([0, len(x)])
        _, mean, sd, skew, kurt = single_and_batch(x, np.array(spans), skew=True, kurtosis=True)
        assert (mean[0], sd[0], skew[0], kurt[0]) == (level, 0, 0, 0), (case, level, len(x) - len(before))


def one_far_sample(n, rest, far, where):
    """n samples of `rest` but one of `far`, at the span's first, middle or
    last place, with its exact mean, sd and root mean square."""
    x = np.full(n, np.float32(rest))
    x[{"first": 0, "middle": n // 2, "last": n - 1}[where]] = far
    r, f = Fraction(float(np.float32(rest))), Fraction(float(np.float32(far)))
    mean = (f + (n - 1) * r) / n
    variance = (f - mean) ** 2 / n + (n - 1) * (r - mean) ** 2 / n
    mean_square = (f * f + (n - 1) * r * r) / n
    return x, float(mean), math.sqrt(variance), math.sqrt(mean_square)


def assert_right_to_single_precision(got_mean, got_sd, mean, sd, rms):
    """Off by no more than float32's rounding of the exact value plus 2^-25
    of the span's root mean square (the mean) or of itself (the sd)."""
    assert abs(float(got_mean) - mean) <= np.spacing(np.float32(abs(mean))) / 2 + 2.0 ** -25 * rms, \
        f"mean {got_mean!r} vs {mean!r}: {(float(got_mean) - mean) / rms:.3g} of the root mean square"
    assert abs(float(got_sd) - sd) <= np.spacing(np.float32(sd)) / 2 + 2.0 ** -25 * sd, \
        f"sd {got_sd!r} vs {sd!r}: {(float(got_sd) - sd) / sd:.3g} of itself"


# The span alone, summed from its own samples, or twice, where the prefix
# sums over the read are tried first.
ONCE_OR_TWICE = pytest.mark.parametrize("copies", [1, 2], ids=["one span", "the span twice"])


@ONCE_OR_TWICE
@pytest.mark.parametrize("n, rest", [(1 << 24, 1e-3), (1 << 22, 1e-4)])
def test_a_long_span_after_a_far_first_sample_has_its_mean_and_sd_right(n, rest, copies):
    # The first pass's sums of deviations from 1e6 round too coarsely for
    # single precision here; the second pass must add the mean of the
    # deviations it measured to the first pass's offset.
    x, mean, sd, rms = one_far_sample(n, rest, 1e6, "first")
    _, got_mean, got_sd = single_and_batch(x, np.array([[0, n]] * copies, dtype=np.int64))
    for i in range(copies):
        assert_right_to_single_precision(got_mean[i], got_sd[i], mean, sd, rms)


@ONCE_OR_TWICE
@pytest.mark.parametrize("far, rest", [(1e6, 1e-3), (-3e4, 0.3)])
@pytest.mark.parametrize("where", ["first", "middle", "last"])
@pytest.mark.parametrize("n", [1 << 16, 1 << 20, 1 << 22])
def test_a_long_span_with_one_far_sample_has_its_mean_and_sd_right(n, where, far, rest, copies):
    x, mean, sd, rms = one_far_sample(n, rest, far, where)
    _, got_mean, got_sd = single_and_batch(x, np.array([[0, n]] * copies, dtype=np.int64))
    for i in range(copies):
        assert_right_to_single_precision(got_mean[i], got_sd[i], mean, sd, rms)


@pytest.mark.parametrize("mad_floor", [0.0, 0.5])
@pytest.mark.parametrize("values", READS_NEAR_THE_FLOAT32_LIMIT.values(), ids=READS_NEAR_THE_FLOAT32_LIMIT.keys())
def test_with_mad_floor_a_read_near_the_float32_limit_reads_finite_statistics(values, mad_floor):
    # The read's median, MAD and scale stay finite, so every column holds
    # the statistics of the normalised samples, which are all finite here.
    x = np.array(values, dtype=np.float32)
    spans = np.array([[0, len(x)], [0, 1], [1, len(x)]], dtype=np.int64)
    out = single_and_batch(x, spans, mad_floor, median=True, range=True, skew=True, kurtosis=True)
    assert all(np.all(np.isfinite(c)) for c in out)
    v = normalised(x, mad_floor)
    assert_mean_and_sd_from_own_samples(out[1], out[2], v, spans)
    for i, (s, e) in enumerate(spans):
        seg32 = v[s:e].astype(np.float32)
        assert out[3][i] == select_median(seg32) and out[4][i] == np.ptp(seg32)
        sd, skew, kurt = reference_moments(seg32)
        np.testing.assert_allclose([out[5][i], out[6][i]], [skew, kurt], rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("mad_floor", [0.0, 0.5])
def test_with_mad_floor_the_reads_near_the_float32_limit_in_the_issue_read_true_values(mad_floor):
    # A constant read is only centred; the other's MAD is 3e38, whose scale
    # 3e38 * 1.4826 lies beyond float32 but not beyond the double it is used in.
    columns = dict(median=True, range=True, skew=True, kurtosis=True)
    out = single_and_batch(np.array([3e38, 3e38], dtype=np.float32), np.array([[0, 1], [1, 2], [0, 2]]), mad_floor,
                           **columns)
    for c in out[1:]:
        np.testing.assert_array_equal(c, [0, 0, 0])
    x = np.array([-3e38, -3e38, 3e38, 3e38], dtype=np.float32)
    _, mean, sd, median, range_, skew, kurt = single_and_batch(x, np.array([[0, 2], [2, 4], [0, 4]]), mad_floor,
                                                               **columns)
    unit = np.float32(1 / float(np.float32(1.4826)))
    np.testing.assert_array_equal(mean, [-unit, unit, 0])
    np.testing.assert_array_equal(sd, [0, 0, unit])
    np.testing.assert_array_equal(median, [-unit, unit, 0])
    np.testing.assert_array_equal(range_, [0, 0, 2 * unit])
    np.testing.assert_array_equal(skew, [0, 0, 0])
    np.testing.assert_array_equal(kurt, [0, 0, -2])
