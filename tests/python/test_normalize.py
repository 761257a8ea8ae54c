import numpy as np
import pytest

import marrowfin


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
