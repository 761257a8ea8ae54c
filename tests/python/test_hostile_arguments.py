"""Arguments changed under a call by Python code that runs while its other
arguments convert (an __index__, a __float__, a sequence's iteration): records
freed, arrays retyped or reshaped, and sequences whose length lies."""
import uuid

import numpy as np
import pytest

import marrowfin
from tools.fixtures import pod5_builder as pb

LENGTHS = [0, 100, 2000, 17000]


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    reads = [pb.ReadSpec(read_id=str(uuid.UUID(int=500 + i)), signal=(np.arange(n) % 97).astype(np.int16),
                         calibration_offset=1.5 + i, calibration_scale=0.25)
             for i, n in enumerate(LENGTHS)]
    return pb.build_pod5(tmp_path_factory.mktemp("hostile") / "reads.pod5", reads)


class Hook:
    """A number whose conversion first runs `action`."""

    def __init__(self, value, action):
        self.value, self.action = value, action

    def __index__(self):
        self.action()
        return self.value

    def __float__(self):
        self.action()
        return float(self.value)


class Walk:
    """A sequence (not a list) whose walk runs `action` before item `at`."""

    def __init__(self, items, action, at):
        self.items, self.action, self.at = list(items), action, at

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        if i == self.at:
            self.action()
        return self.items[i]


class Lying:
    """A sequence whose __len__ claims far more items than it has."""

    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        return 2**60

    def __getitem__(self, i):
        return self.items[i]


SOURCES = [marrowfin.Reader, marrowfin.DatasetReader]


@pytest.mark.parametrize("method", ["get_signals", "get_signals_pa"])
@pytest.mark.parametrize("source", SOURCES, ids=["Reader", "DatasetReader"])
def test_records_freed_by_a_later_argument_are_not_read(built, source, method):
    src = source(str(built.path))
    want = getattr(src, method)(src.reads())
    reads = src.reads()  # the list holds the only references to these records

    def refill():  # frees them; new records may take their memory
        reads[:] = src.reads()[::-1]

    got = getattr(src, method)(reads, Hook(2**40, refill))
    assert [rid for rid, _ in got] == [rid for rid, _ in want]
    for (_, a), (_, b) in zip(got, want):
        np.testing.assert_array_equal(a, b)


def test_records_freed_while_the_signals_convert_are_written(built, tmp_path):
    reads = marrowfin.Reader(str(built.path)).reads()
    ids = [r.read_id for r in reads]
    signals = [np.full(n, 7, np.int16) for n in LENGTHS]
    with marrowfin.Writer(str(tmp_path / "out.pod5")) as w:
        w.add_run_info(marrowfin.create_run_info("acq"))
        w.add_reads(reads, Walk(signals, reads.clear, 1))
    back = marrowfin.Reader(str(tmp_path / "out.pod5"))
    assert back.read_ids() == ids
    assert [len(s) for _, s in back.get_signals(back.reads())] == LENGTHS


def retype(array, dtype):
    def action():
        array.dtype = dtype
    return action


def reshape(array, shape):
    def action():
        array.shape = shape
    return action


def write_read(keyword, value, change):
    """add_read with a signal that the conversion of a later argument changes."""
    def call(tmp_path):
        signal = np.arange(1000, dtype=np.int16)
        with marrowfin.Writer(str(tmp_path / "one.pod5")) as w:
            w.add_run_info(marrowfin.create_run_info("acq"))
            w.add_read(str(uuid.uuid4()), 0, 0, 1, 1, "p", 0.0, 1.0, 0.0, "unknown", False, 0, 0, signal,
                       **{keyword: Hook(value, change(signal))})
    return call


def write_reads(tmp_path):
    """add_reads whose signals, walked, retype an array already converted."""
    reads = [marrowfin.ReadData(str(uuid.uuid4())) for _ in range(3)]
    signals = [np.arange(1000, dtype=np.int16) for _ in range(3)]
    with marrowfin.Writer(str(tmp_path / "many.pod5")) as w:
        w.add_run_info(marrowfin.create_run_info("acq"))
        w.add_reads(reads, Walk(signals, retype(signals[0], np.int8), 2))


def span_signal(tmp_path):
    signal, spans = np.zeros(1000, np.float32), np.array([[0, 1000]], np.int64)
    marrowfin.span_statistics(signal, spans, Hook(1.0, retype(signal, np.float16)))


def span_spans(tmp_path):
    signal, spans = np.zeros(1000, np.float32), np.array([[0, 10]] * 50, np.int64)
    marrowfin.span_statistics(signal, spans, Hook(1.0, retype(spans, np.float64)))


def batch_signal(tmp_path):
    signal, offsets, spans = np.zeros(1000, np.float32), np.array([0, 1000]), np.array([[0, 1000]])
    marrowfin.span_statistics_batch(signal, offsets, spans, Hook(1, retype(signal, np.float16)))


def batch_offsets(tmp_path):
    signal, offsets, spans = np.zeros(1000, np.float32), np.array([0, 1000]), np.array([[0, 1000]])
    marrowfin.span_statistics_batch(signal, offsets, spans, Hook(1, retype(offsets, np.int8)))


def refine_signal(tmp_path):
    signal, levels = np.linspace(-1, 1, 1000, dtype=np.float32), np.zeros(10, np.float32)
    boundaries = Walk(range(0, 1001, 100), retype(signal, np.float16), 5)
    marrowfin.refine_signal_map(signal, boundaries, levels)


def refine_levels(tmp_path):
    signal, levels = np.linspace(-1, 1, 1000, dtype=np.float32), np.zeros(10, np.float32)
    marrowfin.refine_signal_map(signal, list(range(0, 1001, 100)), levels, seed=Hook(1, retype(levels, np.float16)))


CHANGED = {
    "add_read retyped": write_read("tracked_scaling_scale", 1.0, lambda a: retype(a, np.int8)),
    "add_read reshaped": write_read("num_samples", 1000, lambda a: reshape(a, (2, 500))),
    "add_reads retyped": write_reads,
    "span_statistics signal": span_signal,
    "span_statistics spans": span_spans,
    "span_statistics_batch signal": batch_signal,
    "span_statistics_batch read_offsets": batch_offsets,
    "refine_signal_map signal": refine_signal,
    "refine_signal_map expected_levels": refine_levels,
}


@pytest.mark.parametrize("call", CHANGED.values(), ids=CHANGED.keys())
def test_an_array_changed_after_its_conversion_is_refused(tmp_path, call):
    with pytest.raises(TypeError, match=r"^expected a [12]-dimensional numpy \w+ array, got a [12]-dimensional"):
        call(tmp_path)
    assert not list(tmp_path.glob("*.pod5"))  # nothing was committed


CLAIMS = [
    ("Reader.reads", lambda r, ids, reads: [x.read_id for x in r.reads(selection=ids)]),
    ("Reader.get_reads", lambda r, ids, reads: [x.read_id for x in r.get_reads(ids)]),
    ("Reader.to_dict", lambda r, ids, reads: r.to_dict(selection=ids)["read_id"]),
    ("Reader.get_signals", lambda r, ids, reads: [i for i, _ in r.get_signals(reads)]),
    ("DatasetReader.reads", lambda r, ids, reads: [x.read_id for x in marrowfin.DatasetReader(r.path).reads(selection=ids)]),
    ("DatasetReader.to_dict", lambda r, ids, reads: marrowfin.DatasetReader(r.path).to_dict(selection=ids)["read_id"]),
    ("DatasetReader.get_signals", lambda r, ids, reads: [i for i, _ in marrowfin.DatasetReader(r.path).get_signals(reads)]),
]


@pytest.mark.parametrize("call", [c for _, c in CLAIMS], ids=[name for name, _ in CLAIMS])
def test_a_sequence_whose_length_lies_is_walked_as_it_is(built, call):
    r = marrowfin.Reader(str(built.path))
    reads = r.reads()[::-1]
    ids = [x.read_id for x in reads]
    assert sorted(call(r, Lying(ids), Lying(reads))) == sorted(call(r, ids, reads)) == sorted(ids)


def test_writer_add_reads_walks_sequences_whose_length_lies(built, tmp_path):
    reads = marrowfin.Reader(str(built.path)).reads()
    signals = [np.full(n, 3, np.int16) for n in LENGTHS]
    with marrowfin.Writer(str(tmp_path / "out.pod5")) as w:
        w.add_run_info(marrowfin.create_run_info("acq"))
        w.add_reads(Lying(reads), Lying(signals))
    back = marrowfin.Reader(str(tmp_path / "out.pod5"))
    assert back.read_ids() == [r.read_id for r in reads]
