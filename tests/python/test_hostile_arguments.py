"""Arguments changed under a call by Python code that runs while its other
arguments convert (an __index__, a __float__, a sequence's iteration): records
freed, arrays retyped or reshaped, sequences whose length lies, and a keyword
dict of the caller's own cleared while the call still uses its values."""
import _thread
import ctypes
import gc
import sys
import threading
import time
import types
import uuid

import numpy as np
import pytest

import marrowfin
from tools.fixtures import bam_builder as bb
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


# --- a keyword dict that the caller owns, cleared by a later argument ----------

# PyObject_Call as C code calls it: the method gets the caller's own keyword
# dict, not a copy (a call written f(**d) in Python would copy it).
_PyObject_Call = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.py_object, ctypes.py_object)(
    ("PyObject_Call", ctypes.pythonapi))


class Clearing:
    """An argument whose conversion clears the keyword dict of its call and collects: what only the dict
    held lives on in the call's binding alone."""

    def __init__(self, value):
        self.value, self.kwargs = value, None

    def clear(self):
        self.kwargs.clear()
        gc.collect()


class ClearingIndex(Clearing):
    def __index__(self):
        self.clear()
        return self.value


class ClearingFloat(Clearing):
    def __float__(self):
        self.clear()
        return float(self.value)


class ClearingPath(Clearing):
    def __fspath__(self):
        self.clear()
        return self.value


class ClearingItems(Clearing):
    """A sequence (not a list) whose walk clears the dict before its first item."""

    def __len__(self):
        return len(self.value)

    def __getitem__(self, i):
        if i == 0:
            self.clear()
        return self.value[i]


def call_with_callers_dict(function, kwargs):
    # No local name may keep a value alive: the dict alone holds them.
    for hook in [value for value in kwargs.values() if isinstance(value, Clearing)]:
        hook.kwargs = kwargs
    del hook
    return _PyObject_Call(function, (), kwargs)


def fresh(value):
    """An equal object that nothing else references: a str of two or more characters, a float, or an int
    outside the interpreter's cached small ones (smaller ones come back as the shared object)."""
    if isinstance(value, str):
        return "".join(list(value))
    if isinstance(value, float):
        return float(str(value))
    return int(str(value))


KMERS = "".join(f"{a}{b}{c}\t{i * 0.5 - 16}\n" for i, (a, b, c) in enumerate(
    (a, b, c) for a in "ACGT" for b in "ACGT" for c in "ACGT"))


@pytest.fixture(scope="module")
def sources(built, tmp_path_factory):
    """Every object whose methods are called, over the module's files."""
    d = tmp_path_factory.mktemp("sources")
    ids = sorted(str(uuid.uuid4()) for _ in range(4))
    bam = bb.write_bam(d / "reads.bam", [bb.anchorable(name=i) for i in ids])
    fasta = bb.write_fasta(d / "ref.fa")
    pod5 = d / "pod5"
    pod5.mkdir()
    rng = np.random.default_rng(9)
    pb.build_pod5(pod5 / "a.pod5", [pb.ReadSpec(read_id=i, signal=rng.integers(-2000, 2000, size=10 + 5 * len(
        bb.REFERENCE)).astype(np.int16)) for i in ids])
    table = d / "levels.txt"
    table.write_text(KMERS)
    anchored = marrowfin.AnchoredReads(str(bam), str(fasta), [-2, 0, 3], 0, bb.MOTIF_OFFSET, orientation="time")
    anchored.index_pod5([str(pod5)])
    return types.SimpleNamespace(
        path=str(built.path), reader=marrowfin.Reader(str(built.path)), dataset=marrowfin.DatasetReader(str(built.path)),
        ids=[str(uuid.UUID(int=500 + i)) for i in range(len(LENGTHS))], anchored=anchored, anchored_ids=ids,
        bam=str(bam), fasta=str(fasta), table=str(table), kmers=marrowfin.KmerTable.from_file(str(table)))


def written(writer, path):
    """Closes `writer` and reads back what it wrote."""
    writer.close()
    back = marrowfin.Reader(path)
    return back.reads(), back.get_signals(back.reads())


def open_writer(tmp_path, name):
    path = str(tmp_path / f"{name}.pod5")
    w = marrowfin.Writer(path)
    w.add_run_info(marrowfin.create_run_info("acq"))
    return w, path


def source_case(source, method, hooked, **others):
    """A Reader or DatasetReader method: the first argument hooked, the others fresh."""
    def case(s, tmp_path, hook):
        obj = getattr(s, source)
        kwargs = {name: make(s) for name, make in others.items()}
        name, kind, make = hooked
        return getattr(obj, method), {name: hook(kind, make(s)), **kwargs}, lambda result: result
    return case


def signal_case(source, method):
    return source_case(source, method, ("max_samples", ClearingIndex, lambda s: 1000),
                       read=lambda s: s.reader.reads()[3])


def signals_case(source, method):
    return source_case(source, method, ("reads", ClearingItems, lambda s: s.reader.reads()),
                       max_samples=lambda s: fresh(1500))


def selection_case(source, method, parameter="selection"):
    return source_case(source, method, (parameter, ClearingItems, lambda s: [fresh(i) for i in s.ids[::-1]]),
                       missing_ok=lambda s: False)


def dataset_new(s, tmp_path, hook):
    return marrowfin.DatasetReader, {"path": hook(ClearingItems, [fresh(s.path)]), "recursive": True,
                                     "pattern": fresh("*.pod5")}, lambda ds: (ds.paths, ds.reads())


def read_data_new(s, tmp_path, hook):
    return marrowfin.ReadData, {
        "read_id": fresh(s.ids[0]), "read_number": hook(ClearingIndex, 123456), "pore_type": fresh("pore r10"),
        "end_reason": fresh("signal_positive"), "tracked_scaling_scale": fresh(2.5), "num_samples": fresh(777777),
        "signal_rows": [fresh(1000), fresh(2000)]}, lambda r: (r, r.pore_type, r.end_reason, r.signal_rows)


def run_info(function):
    def case(s, tmp_path, hook):
        return function, {"acquisition_id": fresh("acquisition"), "acquisition_start_time": hook(ClearingIndex, 10**12),
                          "experiment_name": fresh("experiment"), "sample_rate": fresh(5000),
                          "context_tags": {fresh("key"): fresh("value")}, "tracking_id": {fresh("k"): fresh("v")}}, \
            lambda r: repr(r) + repr(sorted(r.context_tags.items())) + repr(sorted(r.tracking_id.items()))
    return case


def writer_new(s, tmp_path, hook):
    path = str(tmp_path / f"new{hook is not as_given}.pod5")

    def view(w):
        w.add_run_info(marrowfin.create_run_info("acq"))
        return written(w, path)

    return marrowfin.Writer, {"path": hook(ClearingPath, path), "max_signal_chunk_size": fresh(5000),
                              "signal_batch_size": fresh(300), "software": fresh("software name")}, view


def add_read(s, tmp_path, hook):
    w, path = open_writer(tmp_path, f"one{hook is not as_given}")
    return w.add_read, {
        "read_id": fresh(s.ids[1]), "read_number": hook(ClearingIndex, 5), "start_sample": fresh(654321),
        "channel": fresh(1000), "well": 3, "pore_type": fresh("pore type"), "calibration_offset": fresh(1.25),
        "calibration_scale": fresh(0.5), "median_before": fresh(100.5), "end_reason": fresh("signal_positive"),
        "end_reason_forced": True, "run_info_index": 0, "num_minknow_events": fresh(99999),
        "signal": np.arange(3000, dtype=np.int16), "num_samples": fresh(3000),
        "tracked_scaling_scale": fresh(1.5)}, lambda result: (result, written(w, path))


def add_reads(s, tmp_path, hook):
    w, path = open_writer(tmp_path, f"many{hook is not as_given}")
    return w.add_reads, {"reads": hook(ClearingItems, s.reader.reads()),
                         "signals": [np.full(n, 5, np.int16) for n in LENGTHS]}, lambda result: (result, written(w, path))


def extract_levels_at(s, tmp_path, hook):
    return s.kmers.extract_levels_at, {"seq": fresh("ACGTTGCA"), "centre": hook(ClearingIndex, 1)}, lambda r: r


def span_statistics(s, tmp_path, hook):
    return marrowfin.span_statistics, {
        "signal": np.linspace(-1, 1, 1000, dtype=np.float32), "spans": np.array([[0, 10], [10, 400], [990, 1200]]),
        "mad_floor": hook(ClearingFloat, 0.25), "median": True, "fill": fresh(-7.5), "bounds": fresh("clamp"),
        "median_convention": fresh("select")}, lambda r: r


def span_statistics_batch(s, tmp_path, hook):
    return marrowfin.span_statistics_batch, {
        "signal": np.linspace(-1, 1, 1000, dtype=np.float32), "read_offsets": np.array([0, 600, 1000]),
        "spans": np.array([[0, 10], [10, 400], [0, 100], [100, 399]]), "spans_per_read": hook(ClearingIndex, 2),
        "mad_floor": fresh(0.5), "fill": fresh(-7.5), "bounds": fresh("skip")}, lambda r: r


def refine_signal_map(s, tmp_path, hook):
    return marrowfin.refine_signal_map, {
        "signal": np.linspace(-1, 1, 1000, dtype=np.float32),
        "seq_to_signal_map": hook(ClearingItems, list(range(0, 1001, 100))),
        "expected_levels": np.linspace(-1, 1, 10, dtype=np.float32), "half_bandwidth": fresh(3),
        "dwell_target": fresh(4.5), "seed": fresh(123456789)}, lambda r: r


def anchored_new(s, tmp_path, hook):
    return marrowfin.AnchoredReads, {
        "bam_path": hook(ClearingPath, fresh(s.bam)), "ref_fasta": fresh(s.fasta), "offsets": [fresh(-2), 0, 3],
        "count_arm_bases": 0, "motif_offset": bb.MOTIF_OFFSET, "motif": fresh("CCA"),
        "common_arm": fresh(bb.ARM), "orientation": fresh("time")}, lambda a: (a.read_ids, a.coords())


def extract(s, tmp_path, hook):
    return s.anchored.extract, {"read_ids": hook(ClearingItems, [fresh(i) for i in s.anchored_ids]),
                                "left": fresh(1000), "right": fresh(900), "base_justify": fresh("start")}, lambda r: r


def load_kmer_table(s, tmp_path, hook):
    return s.anchored.load_kmer_table, {"path": hook(ClearingPath, fresh(s.table)), "center_idx": 1}, lambda r: r


# Every entry point that takes two or more arguments, each of which Python
# code can run for (add_read_data's record and array convert without any,
# and __exit__ converts nothing).
KEYWORD_CASES = {
    **{f"{src}.{m}": signal_case(src, m) for src in ("reader", "dataset") for m in ("get_signal", "get_signal_pa")},
    **{f"{src}.{m}": signals_case(src, m) for src in ("reader", "dataset") for m in ("get_signals", "get_signals_pa")},
    **{f"{src}.{m}": selection_case(src, m) for src in ("reader", "dataset") for m in ("reads", "to_dict", "to_pandas")},
    "reader.get_reads": selection_case("reader", "get_reads", "read_ids"),
    "DatasetReader()": dataset_new,
    "ReadData()": read_data_new,
    "RunInfo()": run_info(marrowfin.RunInfo),
    "create_run_info": run_info(marrowfin.create_run_info),
    "Writer()": writer_new,
    "Writer.add_read": add_read,
    "Writer.add_reads": add_reads,
    "KmerTable.extract_levels_at": extract_levels_at,
    "span_statistics": span_statistics,
    "span_statistics_batch": span_statistics_batch,
    "refine_signal_map": refine_signal_map,
    "AnchoredReads()": anchored_new,
    "AnchoredReads.extract": extract,
    "AnchoredReads.load_kmer_table": load_kmer_table,
}


def as_given(kind, value):
    return value


def assert_same(got, want):
    if isinstance(want, np.ndarray):
        assert isinstance(got, np.ndarray) and got.dtype == want.dtype
        np.testing.assert_array_equal(got, want)
    elif isinstance(want, (list, tuple)):
        assert type(got) is type(want) and len(got) == len(want)
        for g, w in zip(got, want):
            assert_same(g, w)
    elif isinstance(want, dict):
        assert list(got) == list(want)
        for k in want:
            assert_same(got[k], want[k])
    elif hasattr(want, "equals"):  # a DataFrame
        assert want.equals(got)
    else:
        assert got == want


@pytest.mark.parametrize("case", KEYWORD_CASES.values(), ids=KEYWORD_CASES.keys())
def test_keyword_values_outlive_the_callers_dict_cleared_by_a_later_argument(sources, tmp_path, case):
    function, kwargs, view = case(sources, tmp_path, as_given)
    want = view(function(**kwargs))
    function, kwargs, view = case(sources, tmp_path, lambda kind, value: kind(value))
    got = view(call_with_callers_dict(function, kwargs))
    assert kwargs == {}  # the dict was cleared during the call
    assert_same(got, want)


def test_a_thread_started_with_the_callers_dict_reads_the_signal_asked_for(sources):
    # _thread.start_new_thread calls the method with the dict it was given;
    # what the thread raises goes to the unraisable hook.
    raised = []
    done = threading.Event()

    class Limit:
        def __index__(self):
            d.clear()
            gc.collect()
            return 5

        def __del__(self):  # the call's binding lets go of it as the call returns
            done.set()

    d = {"read": sources.reader.reads()[3], "max_samples": Limit()}
    threads = _thread._count()
    before, sys.unraisablehook = sys.unraisablehook, lambda u: raised.append(u.exc_value)
    try:
        _thread.start_new_thread(sources.reader.get_signal, (), d)
        assert done.wait(30)
        deadline = time.monotonic() + 30  # the thread reports its error, then ends
        while _thread._count() > threads and time.monotonic() < deadline:
            time.sleep(0.001)
    finally:
        sys.unraisablehook = before
    assert raised == [] and d == {}


# --- exceptions raised while an argument is read ---------------------------------


class LengthRaises:
    """A sequence whose __len__ raises `error`; its items are walked as usual."""

    def __init__(self, items, error):
        self.items, self.error = list(items), error

    def __len__(self):
        raise self.error

    def __getitem__(self, i):
        return self.items[i]


def add_reads_with(which):
    """Writer.add_reads with `which` of its sequences made by `seq`; what the file holds once closed."""
    def call(s, tmp_path, seq):
        path = str(tmp_path / "out.pod5")
        w = marrowfin.Writer(path)
        w.add_run_info(marrowfin.create_run_info("acq"))
        given = {"reads": s.reader.reads(), "signals": [np.full(n, 5, np.int16) for n in LENGTHS]}
        given[which] = seq(given[which])
        try:
            w.add_reads(**given)
        finally:
            w.close()
        return marrowfin.Reader(path).reads()
    return call


def rows_of(record):
    return record.signal_rows


# name -> (the parameter a sequence is given for, the call with seq(items) there)
LENGTH_CASES = {
    **{f"{src}.{m}": ("selection", lambda s, t, seq, src=src, m=m: getattr(getattr(s, src), m)(selection=seq(s.ids)))
       for src in ("reader", "dataset") for m in ("reads", "to_dict", "to_pandas")},
    "reader.get_reads": ("read_ids", lambda s, t, seq: s.reader.get_reads(seq(s.ids))),
    **{f"{src}.{m}": ("reads", lambda s, t, seq, src=src, m=m: getattr(getattr(s, src), m)(seq(s.reader.reads())))
       for src in ("reader", "dataset") for m in ("get_signals", "get_signals_pa")},
    "Writer.add_reads reads": ("reads", add_reads_with("reads")),
    "Writer.add_reads signals": ("signals", add_reads_with("signals")),
    "ReadData signal_rows": ("signal_rows", lambda s, t, seq: rows_of(marrowfin.ReadData(s.ids[0], signal_rows=seq(
        [7, 8, 9])))),
}


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit, MemoryError, PermissionError])
@pytest.mark.parametrize("case", LENGTH_CASES.values(), ids=LENGTH_CASES.keys())
def test_an_exception_from_a_length_reaches_the_caller_and_nothing_is_added(sources, tmp_path, case, error):
    parameter, call = case
    with pytest.raises(error) as info:
        call(sources, tmp_path, lambda items: LengthRaises(items, error("from __len__")))
    assert type(info.value) is error and info.value.args == ("from __len__",)
    assert info.value.__notes__ == [f"while processing '{parameter}'"]
    if (tmp_path / "out.pod5").exists():
        assert marrowfin.Reader(str(tmp_path / "out.pod5")).reads() == []


@pytest.mark.parametrize("case", LENGTH_CASES.values(), ids=LENGTH_CASES.keys())
def test_a_length_that_raises_type_error_is_no_length(sources, tmp_path, case):
    # As operator.length_hint takes it: the items are walked without one.
    _, call = case
    want = call(sources, tmp_path, list)
    (tmp_path / "out.pod5").unlink(missing_ok=True)
    assert_same(call(sources, tmp_path, lambda items: LengthRaises(items, TypeError("no length"))), want)


class PathRaises:
    def __init__(self, error):
        self.error = error

    def __fspath__(self):
        raise self.error


PATH_ERRORS = {
    "KeyboardInterrupt": lambda: KeyboardInterrupt("stop"),
    "PermissionError": lambda: PermissionError(13, "no"),
    "MemoryError": lambda: MemoryError("full"),
    "RuntimeError": lambda: RuntimeError("broken"),
    "UnicodeEncodeError": lambda: UnicodeEncodeError("utf-8", "x", 0, 1, "odd"),
}


@pytest.mark.parametrize("error", PATH_ERRORS.values(), ids=PATH_ERRORS.keys())
@pytest.mark.parametrize("make", [
    marrowfin.Reader,
    marrowfin.DatasetReader,
    lambda p: marrowfin.DatasetReader([p]),
    lambda p: marrowfin.DatasetReader(["unused.pod5", p], recursive=False),
], ids=["Reader", "DatasetReader", "DatasetReader list", "DatasetReader list later"])
def test_an_exception_from_a_paths_fspath_reaches_the_caller(make, error):
    raised = error()
    with pytest.raises(type(raised)) as info:
        make(PathRaises(raised))
    assert info.value is raised
    assert info.value.__notes__ == ["while processing 'path'"]
