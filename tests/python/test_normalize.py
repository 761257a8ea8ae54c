import numpy as np
import pytest

import marrowfin
from signal_references import FLOAT32_MAX, READS_NEAR_THE_FLOAT32_LIMIT, select_median


def reference_mad_normalize(x):
    m = np.float32(np.median(x))
    mad = np.float32(np.median(np.abs(x - m)))
    s = np.float32(mad * np.float32(1.4826))
    return (x - m) if s < np.float32(1e-10) else (x - m) / s


def test_mad_normalize_known_values():
    x = np.array([1, 2, 3, 4, 100], dtype=np.float32)
    out = marrowfin.mad_normalize(x)
    assert out.dtype == np.float32 and out.shape == (5,)
    np.testing.assert_array_equal(out, (x - np.float32(3)) / np.float32(1.4826))


@pytest.mark.parametrize("n", [1, 2, 7, 100, 1001])
def test_mad_normalize_matches_numpy_reference(n):
    rng = np.random.default_rng(n)
    x = rng.normal(100, 15, size=n).astype(np.float32)
    np.testing.assert_array_equal(marrowfin.mad_normalize(x), reference_mad_normalize(x))


def test_mad_normalize_constant_signal_is_only_centred():
    out = marrowfin.mad_normalize(np.full(9, 4.5, dtype=np.float32))
    np.testing.assert_array_equal(out, np.zeros(9, dtype=np.float32))


def test_mad_normalize_does_not_modify_input():
    x = np.array([5, 1, 4, 2, 3], dtype=np.float32)
    before = x.copy()
    marrowfin.mad_normalize(x)
    np.testing.assert_array_equal(x, before)


def test_normalize_signal_short_is_only_converted():
    x = np.arange(10, dtype=np.int16) * 7
    np.testing.assert_array_equal(marrowfin.normalize_signal(x), x.astype(np.float32))


def test_normalize_signal_known_values():
    out = marrowfin.normalize_signal(np.arange(11, dtype=np.int16))
    np.testing.assert_array_equal(out, (np.arange(11, dtype=np.float32) - 5) / np.float32(3))
    assert out[0] == np.float32(-5.0) / np.float32(3.0)


def test_normalize_signal_zero_mad_centres_only():
    x = np.array([0] * 10 + [1000], dtype=np.int16)
    np.testing.assert_array_equal(marrowfin.normalize_signal(x), x.astype(np.float32))


@pytest.mark.parametrize("fn, dtype", [(marrowfin.mad_normalize, np.float32),
                                       (marrowfin.normalize_signal, np.int16)])
def test_empty_input_gives_empty_float32(fn, dtype):
    out = fn(np.zeros(0, dtype=dtype)[::2])
    assert out.dtype == np.float32 and out.shape == (0,)


@pytest.mark.parametrize("fn, bad", [
    (marrowfin.mad_normalize, np.zeros(3, dtype=np.float64)),
    (marrowfin.mad_normalize, np.zeros((2, 2), dtype=np.float32)),
    (marrowfin.mad_normalize, [1.0, 2.0]),
    (marrowfin.normalize_signal, np.zeros(3, dtype=np.float32)),
    (marrowfin.normalize_signal, np.zeros(3, dtype=np.int32)),
    (marrowfin.mad_normalize, np.zeros(3, dtype=">f4")),  # byte-swapped: not equivalent
])
def test_wrong_array_kind_is_type_error_naming_signal(fn, bad):
    with pytest.raises(TypeError) as info:
        fn(bad)
    assert "while processing 'signal'" in info.value.__notes__


@pytest.mark.parametrize("fn, dtype", [(marrowfin.mad_normalize, np.float32),
                                       (marrowfin.normalize_signal, np.int16)])
def test_strided_view_is_refused(fn, dtype):
    with pytest.raises(TypeError, match=r"^array must be contiguous \(C or Fortran order\) and aligned\n"
                                        r"while processing 'signal'$"):
        fn(np.arange(40).astype(dtype)[::2])


def test_misaligned_array_is_refused():
    raw = np.zeros(4 * 12 + 1, dtype=np.uint8)
    x = raw[1:].view(np.float32)
    assert not x.flags.aligned
    with pytest.raises(TypeError, match=r"^array must be contiguous \(C or Fortran order\) and aligned\n"
                                        r"while processing 'signal'$"):
        marrowfin.mad_normalize(x)


def test_signal_by_keyword_and_subclass():
    class Sub(np.ndarray):
        pass

    x = np.arange(5, dtype=np.float32).view(Sub)
    np.testing.assert_array_equal(marrowfin.mad_normalize(signal=x), reference_mad_normalize(np.asarray(x)))


def test_text_signatures():
    assert marrowfin.mad_normalize.__text_signature__ == "(signal)"
    assert marrowfin.normalize_signal.__text_signature__ == "(signal)"


def true_mad_normalize(x):
    """(x - m) / (MAD * 1.4826) in double precision, from the float32 median
    and MAD, with the scale rounded to float32 where it fits."""
    m = select_median(x)
    with np.errstate(over="ignore"):
        mad = select_median([np.float32(abs(float(v) - float(m))) for v in x])
        scale = float(mad) * float(np.float32(1.4826))
        if np.isfinite(np.float32(scale)):
            scale = float(np.float32(scale))
    x = np.asarray(x, dtype=np.float64)
    return x - float(m) if scale < float(np.float32(1e-10)) else (x - float(m)) / scale


# With outputs beyond float32's range, too.
NEAR_THE_FLOAT32_LIMIT = {
    **READS_NEAR_THE_FLOAT32_LIMIT,
    "centred beyond the limit": [-3e38, 3e38, 3e38],
    "scaled beyond the limit": [0, 0, 1e-9, 3e38, -3e38],
}


@pytest.mark.parametrize("values", NEAR_THE_FLOAT32_LIMIT.values(), ids=NEAR_THE_FLOAT32_LIMIT.keys())
def test_mad_normalize_near_the_float32_limit_is_finite_where_the_answer_is(values):
    x = np.array(values, dtype=np.float32)
    out = marrowfin.mad_normalize(x)
    want = true_mad_normalize(x)
    fits = np.abs(want) <= FLOAT32_MAX
    # Two roundings at most: the difference (or the scale) and the quotient.
    assert np.all(np.abs(out[fits] - want[fits]) <= 2 * np.spacing(np.abs(want[fits]).astype(np.float32))), out
    # Beyond float32's range the output is the infinity of the answer's sign.
    np.testing.assert_array_equal(out[~fits], np.copysign(np.inf, want[~fits]))


@pytest.mark.parametrize("values, want", [
    ([3e38, 3e38], [0, 0]),
    ([-3e38, -3e38, 3e38, 3e38], np.array([-1, -1, 1, 1]) / float(np.float32(1.4826))),
])
def test_mad_normalize_of_the_reads_near_the_float32_limit_in_the_issue(values, want):
    out = marrowfin.mad_normalize(np.array(values, dtype=np.float32))
    np.testing.assert_allclose(out, want, rtol=2.0 ** -24, atol=0)


def test_mad_normalize_keeps_the_single_precision_form_wherever_nothing_overflows():
    # A read with samples near the limit still takes the single-precision
    # form wherever nothing overflows: its outputs equal numpy's float32
    # arithmetic on the same median and scale.
    rng = np.random.default_rng(12)
    for _ in range(200):
        x = rng.normal(0, 1e37, size=int(rng.integers(2, 40))).astype(np.float32)
        x[rng.integers(0, len(x), size=3)] = rng.choice([3e38, -3e38, FLOAT32_MAX, -FLOAT32_MAX], size=3)
        m = select_median(x)
        with np.errstate(over="ignore"):
            d = x - m
            mad = select_median(np.abs(d))
            s = np.float32(mad * np.float32(1.4826))
        out = marrowfin.mad_normalize(x)
        plain = np.isfinite(d) & np.isfinite(s)
        np.testing.assert_array_equal(out[plain], d[plain] if s < np.float32(1e-10) else d[plain] / s)
        want = true_mad_normalize(x)
        assert np.all(np.isfinite(out[np.abs(want) <= FLOAT32_MAX]))
