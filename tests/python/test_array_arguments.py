"""A numpy argument the library cannot read in place (strided, or misaligned)
is refused with a TypeError whose note names the argument, as a failed
conversion's is, in every entry point that takes arrays."""
import uuid

import numpy as np
import pytest

import marrowfin

REFUSAL = "array must be contiguous (C or Fortran order) and aligned"


def strided(values):
    a = np.asarray(values)
    doubled = np.repeat(a, 2, axis=0)
    view = doubled[::2]
    assert not (view.flags.c_contiguous or view.flags.f_contiguous)
    return view


def misaligned(values):
    a = np.ascontiguousarray(values)
    raw = np.zeros(a.nbytes + 1, dtype=np.uint8)
    view = raw[1:].view(a.dtype).reshape(a.shape)
    view[...] = a
    assert not view.flags.aligned and view.flags.c_contiguous
    return view


F32 = np.linspace(1, 2, 30, dtype=np.float32)
I16 = np.arange(30, dtype=np.int16)
SPANS = np.array([[0, 10], [10, 20], [20, 30]], dtype=np.int64)
OFFSETS = np.array([0, 30], dtype=np.int64)
LEVELS = np.linspace(1, 2, 3, dtype=np.float32)


def in_writer(tmp_path, add):
    with marrowfin.Writer(tmp_path / "out.pod5") as w:
        w.add_run_info(marrowfin.create_run_info("acq"))
        add(w)


def add_read(w, signal):
    w.add_read(str(uuid.uuid4()), 0, 0, 1, 1, "p", 0.0, 1.0, 0.0, "unknown", False, 0, 0, signal)


# name: (argument named in the note, the call given a broken form of that argument)
CALLS = {
    "mad_normalize": ("signal", lambda bad, tmp_path: marrowfin.mad_normalize(bad(F32))),
    "normalize_signal": ("signal", lambda bad, tmp_path: marrowfin.normalize_signal(bad(I16))),
    "span_statistics signal": ("signal", lambda bad, tmp_path: marrowfin.span_statistics(bad(F32), SPANS)),
    "span_statistics spans": ("spans", lambda bad, tmp_path: marrowfin.span_statistics(F32, bad(SPANS))),
    "span_statistics_batch signal": (
        "signal", lambda bad, tmp_path: marrowfin.span_statistics_batch(bad(F32), OFFSETS, SPANS, 3)),
    "span_statistics_batch read_offsets": (
        "read_offsets", lambda bad, tmp_path: marrowfin.span_statistics_batch(F32, bad(OFFSETS), SPANS, 3)),
    "span_statistics_batch spans": (
        "spans", lambda bad, tmp_path: marrowfin.span_statistics_batch(F32, OFFSETS, bad(SPANS), 3)),
    "refine_signal_map signal": (
        "signal", lambda bad, tmp_path: marrowfin.refine_signal_map(bad(F32), [0, 10, 20, 30], LEVELS)),
    "refine_signal_map expected_levels": (
        "expected_levels", lambda bad, tmp_path: marrowfin.refine_signal_map(F32, [0, 10, 20, 30], bad(LEVELS))),
    "ReadData.calibrate_signal_array": (
        "signal_adc", lambda bad, tmp_path: marrowfin.ReadData(str(uuid.uuid4())).calibrate_signal_array(bad(I16))),
    "Writer.add_read": ("signal", lambda bad, tmp_path: in_writer(tmp_path, lambda w: add_read(w, bad(I16)))),
    "Writer.add_read_data": (
        "signal",
        lambda bad, tmp_path: in_writer(tmp_path, lambda w: w.add_read_data(marrowfin.ReadData(str(uuid.uuid4())),
                                                                            bad(I16)))),
    "Writer.add_reads": (
        "signals",
        lambda bad, tmp_path: in_writer(tmp_path, lambda w: w.add_reads(
            [marrowfin.ReadData(str(uuid.uuid4())) for _ in range(2)], [I16, bad(I16)]))),
}


@pytest.mark.parametrize("bad", [strided, misaligned])
@pytest.mark.parametrize("name, call", CALLS.values(), ids=CALLS.keys())
def test_an_array_not_readable_in_place_is_refused_naming_its_argument(tmp_path, name, call, bad):
    with pytest.raises(TypeError) as info:
        call(bad, tmp_path)
    assert str(info.value) == REFUSAL
    assert info.value.__notes__ == [f"while processing '{name}'"]
    assert not list(tmp_path.glob("*.pod5"))  # a writer's refusal commits nothing
