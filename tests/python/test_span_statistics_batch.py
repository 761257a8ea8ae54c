import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import marrowfin

OPTIONS = dict(median=True, range=True, skew=True, kurtosis=True)


def flat_reads(seed=0, n_reads=40, spans_per_read=30):
    rng = np.random.default_rng(seed)
    lengths = rng.integers(0, 300, size=n_reads)
    lengths[3] = 0  # a read without samples
    offsets = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int64)
    signal = rng.normal(60, 9, size=int(offsets[-1])).astype(np.float32)
    signal[rng.integers(0, len(signal), size=3)] = np.nan
    starts = rng.integers(-3, 300, size=n_reads * spans_per_read)
    spans = np.stack([starts, starts + rng.integers(-1, 20, size=len(starts))], axis=1).astype(np.int64)
    return signal, offsets, spans, spans_per_read


@pytest.mark.parametrize("kwargs", [{}, dict(OPTIONS, mad_floor=0.1, bounds="clamp"),
                                    dict(OPTIONS, median_convention="sort", fill=-1.0)])
def test_batch_rows_equal_per_read_calls(kwargs):
    signal, offsets, spans, k = flat_reads()
    batch = marrowfin.span_statistics_batch(signal, offsets, spans, k, **kwargs)
    n_reads = len(offsets) - 1
    assert all(c.shape == (n_reads, k) and c.dtype == np.float32 and c.flags.c_contiguous for c in batch)
    for i in range(n_reads):
        one = marrowfin.span_statistics(signal[offsets[i]:offsets[i + 1]], spans[i * k:(i + 1) * k], **kwargs)
        for b, o in zip(batch, one):
            np.testing.assert_array_equal(b[i], o)
    fill = kwargs.get("fill", np.nan)
    for c in batch:
        np.testing.assert_array_equal(c[3], np.full(k, fill, dtype=np.float32))


def test_batch_identical_on_one_thread(tmp_path):
    script = (
        "import numpy as np, marrowfin, sys\n"
        "sys.path.insert(0, %r)\n"
        "from test_span_statistics_batch import flat_reads, OPTIONS\n"
        "s, o, sp, k = flat_reads(seed=9)\n"
        "out = marrowfin.span_statistics_batch(s, o, sp, k, 0.2, **OPTIONS)\n"
        "np.save(sys.argv[1], np.stack(out))\n" % str(pathlib.Path(__file__).parent))
    target = tmp_path / "one.npy"
    env = dict(os.environ, MARROWFIN_NUM_THREADS="1")
    subprocess.run([sys.executable, "-c", script, str(target)], check=True, env=env)
    s, o, sp, k = flat_reads(seed=9)
    many = np.stack(marrowfin.span_statistics_batch(s, o, sp, k, 0.2, **OPTIONS))
    assert np.array_equal(np.load(target), many, equal_nan=True)
    assert many.view(np.uint32).tobytes() == np.load(target).view(np.uint32).tobytes()


def test_no_reads():
    out = marrowfin.span_statistics_batch(np.zeros(5, dtype=np.float32), np.array([0]),
                                          np.zeros((0, 2), dtype=np.int64), 4)
    assert len(out) == 3 and all(c.shape == (0, 4) for c in out)


def test_fortran_ordered_spans():
    signal, offsets, spans, k = flat_reads(seed=2)
    f_spans = np.asfortranarray(spans)
    assert not f_spans.flags.c_contiguous
    got = marrowfin.span_statistics_batch(signal, offsets, f_spans, k, median=True)
    want = marrowfin.span_statistics_batch(signal, offsets, spans, k, median=True)
    for g, w in zip(got, want):
        np.testing.assert_array_equal(g, w)


X = np.zeros(20, dtype=np.float32)


@pytest.mark.parametrize("offsets, spans, k, message", [
    ([0, 10, 5], np.zeros((4, 2)), 2,
     "read_offsets must be non-decreasing and within signal, got read_offsets[2] = 5 after 10"),
    ([0, 5, 5, 12, 3], np.zeros((8, 2)), 2,
     "read_offsets must be non-decreasing and within signal, got read_offsets[4] = 3 after 12"),
    ([0, 21], np.zeros((2, 2)), 2,
     "read_offsets must be non-decreasing and within signal, got read_offsets[1] = 21 past the signal's 20 samples"),
    ([0, 10, 20, 40], np.zeros((6, 2)), 2,
     "read_offsets must be non-decreasing and within signal, got read_offsets[3] = 40 past the signal's 20 samples"),
    ([-1, 5], np.zeros((2, 2)), 2, "read_offsets must be non-decreasing and within signal, got read_offsets[0] = -1"),
    ([0, 10], np.zeros((3, 3)), 3, "spans must have shape (n, 2), got (3, 3)"),
    ([0, 10], np.zeros((2, 1)), 2, "spans must have shape (n, 2), got (2, 1)"),
    ([0, 10], np.zeros((0, 5)), 1, "spans must have shape (n, 2), got (0, 5)"),
    ([0, 5, 10, 15], np.zeros((5, 2)), 2, "spans has 5 rows, expected n_reads * spans_per_read = 6"),
    ([], np.zeros((0, 2)), 0, "read_offsets must not be empty"),
    ([0, 5], np.zeros((0, 2)), 0, "spans_per_read must be > 0"),
    # 2 reads * (2^63 - 1) spans: a 64-bit product would wrap; the exact one is shown.
    ([0, 5, 10], np.zeros((0, 2)), 2**63 - 1,
     "spans has 0 rows, expected n_reads * spans_per_read = 18446744073709551614"),
])
def test_layout_errors(offsets, spans, k, message):
    with pytest.raises(ValueError) as info:
        marrowfin.span_statistics_batch(X, np.array(offsets, dtype=np.int64), spans.astype(np.int64), k)
    assert str(info.value) == message


@pytest.mark.parametrize("mad_floor", [-1, float("-inf")])
def test_negative_mad_floor_is_refused(mad_floor):
    # A flat read's MAD of 0 would be its scale: NaN means.
    with pytest.raises(ValueError) as info:
        marrowfin.span_statistics_batch(np.full(10, 3.0, dtype=np.float32), np.array([0, 5, 10], dtype=np.int64),
                                        np.array([[0, 5], [0, 5]], dtype=np.int64), 1, mad_floor)
    assert str(info.value) == f"mad_floor is {mad_floor:g}; it must be 0 or more, or None"


def test_product_that_wraps_to_the_row_count_is_refused():
    # 2^62 * 4 wraps to 0 in 64 bits.
    offsets = np.array([0, 1, 2, 3, 4], dtype=np.int64)
    with pytest.raises(ValueError, match="= 18446744073709551616$"):
        marrowfin.span_statistics_batch(X, offsets, np.zeros((0, 2), dtype=np.int64), 2**62)


@pytest.mark.parametrize("k", [-1, 2**63, 2**64])
def test_spans_per_read_out_of_range_is_overflow(k):
    with pytest.raises(OverflowError) as info:
        marrowfin.span_statistics_batch(X, np.array([0, 5, 10]), np.zeros((0, 2), dtype=np.int64), k)
    assert info.value.__notes__ == ["while processing 'spans_per_read'"]


def test_check_order():
    strided = np.zeros(40, dtype=np.float32)[::2]
    # Options come before contiguity, contiguity before layout.
    with pytest.raises(ValueError, match="bounds"):
        marrowfin.span_statistics_batch(strided, np.array([], dtype=np.int64), np.zeros((0, 2), dtype=np.int64), 0, bounds="x")
    with pytest.raises(TypeError, match=r"^array must be contiguous \(C or Fortran order\) and aligned\n"
                                        r"while processing 'signal'$"):
        marrowfin.span_statistics_batch(strided, np.array([], dtype=np.int64), np.zeros((0, 2), dtype=np.int64), 0)
    with pytest.raises(TypeError, match=r"^array must be contiguous \(C or Fortran order\) and aligned\n"
                                        r"while processing 'read_offsets'$"):
        marrowfin.span_statistics_batch(X, np.arange(10)[::2], np.zeros((0, 2), dtype=np.int64), 0)
    with pytest.raises(TypeError) as info:
        marrowfin.span_statistics_batch(X, np.array([0, 5], dtype=np.int32), np.zeros((1, 2), dtype=np.int64), 1)
    assert info.value.__notes__ == ["while processing 'read_offsets'"]

