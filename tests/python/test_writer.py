"""The Writer class: files written, read back through Reader and pyarrow, and
every way a writer ends."""
import errno
import gc
import glob
import os
import struct
import subprocess
import sys
import threading
import uuid
import warnings

import numpy as np
import pyarrow as pa
import pyarrow.ipc
import pytest

import marrowfin
from tools.fixtures import pod5_builder as pb

FLOAT_FIELDS = (
    "calibration_offset",
    "calibration_scale",
    "median_before",
    "tracked_scaling_scale",
    "tracked_scaling_shift",
    "predicted_scaling_scale",
    "predicted_scaling_shift",
    "time_since_mux_change",
    "open_pore_level",
    "expected_open_pore_level",
    "selected_read_level",
)
INT_FIELDS = (
    "read_number",
    "start_sample",
    "channel",
    "well",
    "run_info_index",
    "num_minknow_events",
    "num_reads_since_mux_change",
    "num_samples",
)
OTHER_FIELDS = ("read_id", "pore_type", "end_reason", "end_reason_forced")


def field_bits(read):
    out = {name: getattr(read, name) for name in INT_FIELDS + OTHER_FIELDS}
    out.update({name: np.float32(getattr(read, name)).tobytes() for name in FLOAT_FIELDS})
    return out


def random_read(rng, i, run_info_index=0, **overrides):
    floats = rng.normal(size=len(FLOAT_FIELDS)).astype(np.float32)
    floats[i % len(floats)] = np.float32("nan")
    fields = dict(zip(FLOAT_FIELDS, (float(f) for f in floats)))
    fields.update(
        read_id=str(uuid.UUID(bytes=rng.bytes(16), version=4)),
        read_number=int(rng.integers(0, 2**32)),
        start_sample=int(rng.integers(0, 2**63)),
        channel=int(rng.integers(0, 65536)),
        well=int(rng.integers(0, 256)),
        pore_type=["not_set", "R10", "r10"][i % 3],
        end_reason=pb.END_REASONS[i % 10],
        end_reason_forced=bool(i % 2),
        run_info_index=run_info_index,
        num_minknow_events=int(rng.integers(0, 2**63)),
        num_reads_since_mux_change=int(rng.integers(0, 2**32)),
    )
    fields.update(overrides)
    n = int(rng.integers(0, 3000)) if i % 7 else 0
    signal = np.cumsum(rng.integers(-20, 20, size=n)).astype(np.int16)
    fields.setdefault("num_samples", n)
    return marrowfin.ReadData(**fields), signal


RUN_INFO_FIELDS = (
    "acquisition_id", "acquisition_start_time", "adc_max", "adc_min", "context_tags", "experiment_name",
    "flow_cell_id", "flow_cell_product_code", "protocol_name", "protocol_run_id", "protocol_start_time",
    "sample_id", "sample_rate", "sequencing_kit", "sequencer_position", "sequencer_position_type", "software",
    "system_name", "system_type", "tracking_id",
)


def run_info_values(infos):
    return [{name: getattr(ri, name) for name in RUN_INFO_FIELDS} for ri in infos]


def run_info(acquisition_id="acq", **kw):
    return marrowfin.create_run_info(acquisition_id, context_tags={"k": "v"}, tracking_id={"a": "b"}, **kw)


def temporaries(directory):
    return glob.glob(os.path.join(directory, ".marfin-tmp-*"))


def read_back_in_full(path):
    """Every reading path over a file agrees with iteration; returns the reads."""
    r = marrowfin.Reader(str(path))
    reads = list(r)
    ids = [x.read_id for x in reads]
    assert len(r) == r.read_count == len(reads)
    assert r.read_ids() == ids
    columns = r.to_dict()
    assert columns["read_id"] == ids
    assert all(len(column) == len(ids) for column in columns.values())
    assert r.signal_row_count == sum(len(x.signal_rows) for x in reads)
    signals = [r.get_signal(x) for x in reads]
    assert [rid for rid, _ in r.get_signals(reads)] == ids
    for x, signal, (_, batch) in zip(reads, signals, r.get_signals(reads)):
        assert signal.dtype == np.int16
        np.testing.assert_array_equal(batch, signal)
        assert field_bits(r.get_read(x.read_id)) == field_bits(x)
        assert len(r.get_signal_pa(x)) == len(signal)
    return reads


@pytest.fixture(autouse=True)
def every_written_file_reads_back(tmp_path):
    """Whatever a test here leaves committed must read back in full."""
    yield
    for path in sorted(tmp_path.rglob("*.pod5")):
        if path.is_file() and path.read_bytes()[:8] == pb.SIGNATURE:
            read_back_in_full(path)


def dictionaries_of(ipc_file):
    """The dictionaries an IPC file holds, by field name, whether or not a
    record batch uses them: its schema and dictionary messages replayed as a
    stream ahead of one empty batch."""
    messages = pa.ipc.MessageReader.open_stream(pa.BufferReader(ipc_file[64:]))
    head = [m.serialize() for m in messages]  # stops at the end-of-stream marker
    schema = pa.ipc.read_schema(pa.BufferReader(head[0]))
    empty = pa.RecordBatch.from_arrays([pa.array([], type=f.type) for f in schema], schema=schema)
    stream = b"".join(bytes(m) for m in head if m) + empty.serialize().to_pybytes()
    batch = pa.ipc.open_stream(pa.BufferReader(stream)).read_next_batch()
    return {f.name: batch.column(f.name).dictionary.to_pylist() for f in schema
            if pa.types.is_dictionary(f.type)}


def expect_reads_back(path, reads, signals):
    """The reads, added with add_read_data or add_reads, read back: each
    record's num_samples is the length of the signal added with it."""
    r = marrowfin.Reader(str(path))
    got = list(r)
    assert [g.read_id for g in got] == [x.read_id for x in reads]
    for g, want, signal in zip(got, reads, signals):
        want_bits = {**field_bits(want), "num_samples": len(signal)}
        assert field_bits(g) == want_bits
        assert field_bits(r.get_read(want.read_id)) == want_bits
        np.testing.assert_array_equal(r.get_signal(g), signal)
    return r


@pytest.mark.parametrize("compress", [True, False])
def test_reads_round_trip_through_both_routes_and_pyarrow(tmp_path, compress):
    rng = np.random.default_rng(1)
    pairs = [random_read(rng, i) for i in range(40)]
    reads, signals = zip(*pairs)
    path = tmp_path / "out.pod5"
    with marrowfin.Writer(path, compress_signal=compress, signal_batch_size=7, read_batch_size=9,
                          max_signal_chunk_size=1000, software="") as w:
        assert w.add_run_info(run_info()) == 0
        w.add_reads(list(reads[:20]), list(signals[:20]))
        for read, signal in pairs[20:]:
            w.add_read_data(read, signal)
    assert temporaries(tmp_path) == []
    r = expect_reads_back(path, reads, signals)
    assert r.software == ""
    assert r.read_batch_count == 5

    tables = pb.read_embedded_tables(path)
    ids = set()
    for name, table in tables.items():
        md = table.schema.metadata
        assert list(md) == [b"MINKNOW:file_identifier", b"MINKNOW:pod5_version", b"MINKNOW:software"]
        assert md[b"MINKNOW:software"] == b""
        ids.add(md[b"MINKNOW:file_identifier"].decode())
        for f in table.schema:
            assert not f.nullable
            if f.metadata:
                assert list(f.metadata) == [b"ARROW:extension:name"]
    assert ids == {r.file_identifier}
    signal_field = tables["signal"].schema.field("signal")
    assert (signal_field.metadata is not None) == compress
    reads_table = tables["reads"]
    assert reads_table.num_rows == 40
    assert reads_table.column("pore_type").chunk(0).dictionary.to_pylist() == ["not_set", "R10", "r10"]


def test_closed_writer_refuses_further_use(tmp_path):
    path = tmp_path / "empty.pod5"
    w = marrowfin.Writer(path)
    assert w.close() is None
    assert w.close() is None
    assert w.abort() is None
    assert path.exists()
    r = marrowfin.Reader(str(path))
    assert r.run_infos == [] and r.software == f"marrowfin {marrowfin.__version__}"
    with pytest.raises(marrowfin.Pod5Error, match="^Writer has already been finalized$"):
        w.add_read_data(marrowfin.ReadData(str(uuid.uuid4())), np.zeros(3, np.int16))
    with pytest.raises(marrowfin.Pod5Error, match="^Writer has already been finalized$"):
        w.add_run_info(run_info())


def test_a_call_made_while_the_writer_is_in_use_is_refused(tmp_path):
    w = marrowfin.Writer(tmp_path / "x.pod5")
    refused = []

    class CallsBack:
        """An empty sequence of reads whose iteration calls the writer again."""

        def __getitem__(self, i):
            for call in (w.close, w.__enter__):
                try:
                    call()
                except RuntimeError as e:
                    refused.append(str(e))
            raise IndexError(i)

    # add_reads holds the writer exclusively while it converts its arguments.
    assert w.add_reads(CallsBack(), []) is None
    assert refused == ["object is in use by another call", "object is being changed by another call"]
    assert w.close() is None
    assert marrowfin.Reader(str(tmp_path / "x.pod5")).read_count == 0


EMPTY_READ = "4c3a3f5e-3c8b-4b50-9d0e-6f1e0a4b2c11"


def add_nothing(w):
    pass


def add_run_info_only(w):
    w.add_run_info(run_info("only"))


def add_one_empty_read(w):
    w.add_run_info(run_info("only"))
    w.add_read_data(marrowfin.ReadData(EMPTY_READ, pore_type="p", end_reason="data_service_unblock_mux_change"), np.zeros(0, np.int16))


# (adds, compress_signal, rows of signal/run_info/reads, reads-table dictionaries)
SHAPES = {
    "no reads": (add_nothing, True, (0, 0, 0), {"pore_type": [], "end_reason": [], "run_info": []}),
    "run info only": (add_run_info_only, True, (0, 1, 0), {"pore_type": [], "end_reason": [], "run_info": ["only"]}),
    "one read of 0 samples": (add_one_empty_read, True, (0, 1, 1),
                              {"pore_type": ["p"], "end_reason": ["data_service_unblock_mux_change"],
                               "run_info": ["only"]}),
    "one read of 0 samples, raw": (add_one_empty_read, False, (0, 1, 1),
                                   {"pore_type": ["p"], "end_reason": ["data_service_unblock_mux_change"],
                                    "run_info": ["only"]}),
}


@pytest.mark.parametrize("shape", SHAPES)
def test_every_file_holds_all_three_tables(tmp_path, shape):
    adds, compress, rows, dictionaries = SHAPES[shape]
    path = tmp_path / "shape.pod5"
    with marrowfin.Writer(path, compress_signal=compress) as w:
        adds(w)
    data = path.read_bytes()
    footer = pb.parse_footer(data)
    assert [(e["content_type"], e["offset"] % 8) for e in footer["contents"]] == [(1, 0), (4, 0), (0, 0)]
    assert footer["contents"][0]["offset"] == 24 and data[24:30] == b"ARROW1"
    tables = pb.read_embedded_tables(path)
    assert (tables["signal"].num_rows, tables["run_info"].num_rows, tables["reads"].num_rows) == rows
    assert [tables[name].num_columns for name in ("signal", "run_info", "reads")] == [3, 20, 24]
    signal_field = tables["signal"].schema.field("signal")
    assert (signal_field.metadata is not None) == compress
    identifier = footer["file_identifier"].encode()
    for table in tables.values():
        assert table.schema.metadata[b"MINKNOW:file_identifier"] == identifier
    reads_entry = footer["contents"][2]
    assert dictionaries_of(data[reads_entry["offset"]:reads_entry["offset"] + reads_entry["length"]]) == dictionaries

    reads = read_back_in_full(path)
    r = marrowfin.Reader(path)
    assert r.read_batch_count == rows[2] and r.signal_row_count == 0
    assert len(r.run_infos) == rows[1]
    assert r.build_index() == rows[2]
    assert marrowfin.Reader(path).read_ids() == [x.read_id for x in reads]
    assert len(marrowfin.DatasetReader(tmp_path)) == rows[2]
    for read in reads:
        assert read.read_id == EMPTY_READ and read.signal_rows == []
        assert r.get_signal(read).shape == (0,)
        assert r.get_signal_pa(read).dtype == np.float32
        assert r.byte_count(read) == 0


def test_run_infos_read_back_and_duplicate_acquisition_ids(tmp_path):
    path = tmp_path / "ri.pod5"
    infos = [
        run_info("same", acquisition_start_time=-1, protocol_start_time=0),
        run_info("same", sample_rate=5000),
        marrowfin.create_run_info("other"),
    ]
    rng = np.random.default_rng(2)
    with marrowfin.Writer(path) as w:
        assert [w.add_run_info(ri) for ri in infos] == [0, 1, 2]
        assert w.add_run_info(infos[0]) == 3
        for i in range(4):
            read, signal = random_read(rng, i, run_info_index=i)
            w.add_read_data(read, signal)
    r = marrowfin.Reader(path)
    assert run_info_values(r.run_infos) == run_info_values(infos + [infos[0]])
    assert r.run_infos[0].context_tags == {"k": "v"}
    column = pb.read_embedded_tables(path)["reads"].column("run_info").chunk(0)
    assert column.dictionary.to_pylist() == ["same", "same", "other", "same"]
    assert column.indices.to_pylist() == [0, 0, 2, 0]


def test_late_dictionary_values_and_late_run_info_are_written(tmp_path):
    path = tmp_path / "late.pod5"
    rng = np.random.default_rng(3)
    reads, signals = [], []
    with marrowfin.Writer(path, read_batch_size=1000) as w:
        w.add_run_info(run_info("first"))
        for i in range(2500):
            end = "paused" if i == 1500 else "signal_positive"
            index = 1 if i >= 1300 else 0
            read, signal = random_read(rng, 1, run_info_index=index, end_reason=end, pore_type="p")
            read = marrowfin.ReadData(**{**{k: getattr(read, k) for k in INT_FIELDS + OTHER_FIELDS + FLOAT_FIELDS}})
            if i == 1200:
                assert w.add_run_info(run_info("second")) == 1
            w.add_read_data(read, signal[:50])
            reads.append(read)
            signals.append(signal[:50])
    r = expect_reads_back(path, reads, signals)
    assert r.read_batch_count == 3
    table = pb.read_embedded_tables(path)["reads"]
    assert [c.dictionary.to_pylist() for c in table.column("end_reason").chunks] == [["signal_positive", "paused"]] * 3
    assert table.column("run_info").chunk(0).dictionary.to_pylist() == ["first", "second"]
    assert [g.run_info_index for g in r][1299:1301] == [0, 1]


def run_info_entries(path):
    return pb.read_embedded_tables(path)["reads"].column("run_info").chunk(0).dictionary.to_pylist()


# (run infos added, run_info_index of the read): no run info at that position.
UNKNOWN_RUN_INFO = [(0, 0), (1, 1), (1, 57), (2, 2**32 - 1)]


@pytest.mark.parametrize("infos, index", UNKNOWN_RUN_INFO)
@pytest.mark.parametrize("route", ["add_read", "add_read_data"])
def test_a_read_naming_no_run_info_is_refused_before_anything_is_written(tmp_path, infos, index, route):
    path = tmp_path / "unknown.pod5"
    rid = str(uuid.uuid4())
    signal = np.arange(10, dtype=np.int16)
    with marrowfin.Writer(path, signal_batch_size=1, max_signal_chunk_size=4) as w:
        for i in range(infos):
            w.add_run_info(run_info(f"acq{i}"))
        add = {
            "add_read": lambda index: w.add_read(rid, 1, 0, 1, 1, "p", 0.0, 1.0, 0.0, "unknown", False, index, 0,
                                                 signal),
            "add_read_data": lambda index: w.add_read_data(marrowfin.ReadData(rid, run_info_index=index), signal),
        }[route]
        with pytest.raises(ValueError) as e:
            add(index)
        assert str(e.value) == f"run_info_index {index} names no run info: {infos} added so far"
        assert not getattr(e.value, "__notes__", None)
        w.add_run_info(run_info("late"))
        add(infos)  # the index add_run_info returned
    r = marrowfin.Reader(path)
    (read,) = list(r)
    # The refused read wrote none of its three signal rows.
    assert read.signal_rows == [0, 1, 2] and r.signal_row_count == 3
    assert read.run_info_index == infos
    assert run_info_entries(path) == [f"acq{i}" for i in range(infos)] + ["late"]


@pytest.mark.parametrize("compress", [True, False], ids=["parallel", "serial"])
def test_add_reads_names_the_first_read_naming_no_run_info_and_adds_nothing(tmp_path, compress):
    path = tmp_path / "unknown_many.pod5"
    rng = np.random.default_rng(8)
    pairs = [random_read(rng, i, run_info_index=index) for i, index in enumerate([0, 1, 0, 7, 2, 9])]
    reads, signals = map(list, zip(*pairs))
    with marrowfin.Writer(path, compress_signal=compress, signal_batch_size=1, read_batch_size=1) as w:
        w.add_run_info(run_info("a"))
        w.add_run_info(run_info("b"))
        with pytest.raises(ValueError, match=r"^run_info_index 7 names no run info: 2 added so far$"):
            w.add_reads(reads, signals)
        w.add_reads(reads[:3], signals[:3])
    r = expect_reads_back(path, reads[:3], signals[:3])
    # Not a row of the refused call reached the file, not even of the reads before the bad one.
    assert r.signal_row_count == sum(len(x.signal_rows) for x in r)
    assert run_info_entries(path) == ["a", "b"]


def test_channel_beyond_uint16_is_refused_at_its_add(tmp_path):
    path = tmp_path / "ch.pod5"
    rng = np.random.default_rng(5)
    good = [random_read(rng, i, channel=65535) for i in range(1, 4)]
    bad = random_read(rng, 9, channel=65536)
    message = ("Invalid field data: channel: 65536 does not fit the uint16 reads-table column of POD5 V5; "
               "writing it needs the V6 (uint32) schema, which no released pod5 reader accepts yet")
    with marrowfin.Writer(path, read_batch_size=1) as w:
        w.add_run_info(run_info())
        w.add_read_data(*good[0])
        with pytest.raises(marrowfin.Pod5Error) as e:
            w.add_read_data(*bad)
        assert str(e.value) == message
        with pytest.raises(marrowfin.Pod5Error, match="65536 does not fit"):
            w.add_reads([good[1][0], bad[0], good[2][0]], [good[1][1], bad[1], good[2][1]])
    expect_reads_back(path, [good[0][0], good[1][0]], [good[0][1], good[1][1]])


def test_chunking_of_a_long_read(tmp_path):
    path = tmp_path / "long.pod5"
    read = marrowfin.ReadData(str(uuid.uuid4()), num_samples=250_000)
    signal = (np.arange(250_000) % 3000).astype(np.int16)
    with marrowfin.Writer(path) as w:
        w.add_run_info(run_info())
        w.add_read_data(read, signal)
    r = marrowfin.Reader(path)
    (got,) = list(r)
    assert got.signal_rows == [0, 1, 2]
    assert pb.read_embedded_tables(path)["signal"].column("samples").to_pylist() == [102400, 102400, 45200]
    np.testing.assert_array_equal(r.get_signal(got), signal)


def masked(path, marker, identifier):
    data = path.read_bytes()
    return data.replace(marker, b"M" * 16).replace(identifier.encode(), b"I" * 36)


def test_parallel_and_serial_adds_write_the_same_file(tmp_path):
    rng = np.random.default_rng(6)
    pairs = [random_read(rng, i) for i in range(60)]
    pairs.append((marrowfin.ReadData(str(uuid.uuid4()), num_samples=300_000),
                  rng.integers(-300, 300, 300_000).astype(np.int16)))
    reads, signals = map(list, zip(*pairs))
    out = []
    for name, parallel in (("par.pod5", True), ("ser.pod5", False)):
        path = tmp_path / name
        with marrowfin.Writer(path, signal_batch_size=5, read_batch_size=16) as w:
            w.add_run_info(marrowfin.create_run_info("a", context_tags={"x": "1"}))
            if parallel:
                w.add_reads(reads, signals)
            else:
                for read, signal in pairs:
                    w.add_read_data(read, signal)
        data = path.read_bytes()
        marker = data[8:24]
        out.append(masked(path, marker, marrowfin.Reader(path).file_identifier))
    assert out[0] == out[1]


def test_writer_argument_errors(tmp_path):
    w = marrowfin.Writer(str(tmp_path / "args.pod5"))
    w.add_run_info(run_info())
    rid = str(uuid.uuid4())
    base = dict(read_id=rid, read_number=1, start_sample=2, channel=3, well=4, pore_type="p",
                calibration_offset=0.0, calibration_scale=1.0, median_before=0.0, end_reason="unknown",
                end_reason_forced=False, run_info_index=0, num_minknow_events=0)
    ten = np.arange(10, dtype=np.int16)
    with pytest.raises(TypeError) as e:
        w.add_read(**base, signal=ten, tracked_scaling_scale=None)
    assert e.value.__notes__ == ["while processing 'tracked_scaling_scale'"]
    for bad in (np.zeros((2, 2), np.int16), np.zeros(3, np.int32), [1, 2]):
        with pytest.raises(TypeError):
            w.add_read(**base, signal=bad)
    with pytest.raises(TypeError, match=r"^array must be contiguous \(C or Fortran order\) and aligned\n"
                                        r"while processing 'signal'$"):
        w.add_read(**base, signal=np.arange(20, dtype=np.int16)[::2])
    with pytest.raises(ValueError, match="^Invalid UUID: "):
        w.add_read(**{**base, "read_id": "nope"}, signal=ten)
    with pytest.raises(ValueError, match="Invalid end_reason 'Paused'"):
        w.add_read(**{**base, "end_reason": "Paused"}, signal=ten)
    with pytest.raises(OverflowError):
        w.add_read(**{**base, "well": 256}, signal=ten)
    with pytest.raises(ValueError, match=r"^reads and signals must be the same length \(2 != 1\)$"):
        w.add_reads([marrowfin.ReadData(rid), marrowfin.ReadData(rid)], [ten])
    with pytest.raises(TypeError):
        w.add_run_info("acq")
    with pytest.raises(ValueError, match=r"^num_samples must equal the signal's length \(5 != 10\)$"):
        w.add_read(**base, signal=ten, num_samples=5)
    w.add_read(**base, signal=ten, num_samples=10)
    w.add_read(**{**base, "read_id": str(uuid.uuid4())}, signal=np.zeros(0, np.int16))
    w.close()
    r = marrowfin.Reader(str(tmp_path / "args.pod5"))
    first, second = list(r)
    assert first.num_samples == 10 and len(r.get_signal(first)) == 10
    assert second.signal_rows == [] and second.num_samples == 0


def test_zero_chunk_size_is_refused_before_any_file_is_made(tmp_path):
    with pytest.raises(ValueError) as e:
        marrowfin.Writer(tmp_path / "zero.pod5", max_signal_chunk_size=0)
    assert str(e.value) == "max_signal_chunk_size must be at least 1"
    assert not getattr(e.value, "__notes__", None)
    assert list(tmp_path.iterdir()) == []
    path = tmp_path / "one.pod5"
    with marrowfin.Writer(path, max_signal_chunk_size=1) as w:
        w.add_run_info(run_info())
        w.add_reads([marrowfin.ReadData(str(uuid.uuid4()))] * 2, [np.array([5, -5, 7], np.int16)] * 2)
    assert pb.read_embedded_tables(path)["signal"].column("samples").to_pylist() == [1] * 6


def relative_to(tmp_path, text):
    return text if text in ("", ".") else str(tmp_path / text)


# (destination relative to the test's directory, the error, its errno)
REFUSED_DESTINATIONS = [
    ("dir", IsADirectoryError, errno.EISDIR),
    ("dir/", IsADirectoryError, errno.EISDIR),
    ("dir/..", IsADirectoryError, errno.EISDIR),
    (".", IsADirectoryError, errno.EISDIR),
    ("", FileNotFoundError, errno.ENOENT),
    ("file/x.pod5", NotADirectoryError, errno.ENOTDIR),
]


@pytest.mark.parametrize("given, error, code", REFUSED_DESTINATIONS)
def test_a_destination_no_file_can_take_is_refused_before_any_file_is_made(tmp_path, monkeypatch, given, error,
                                                                           code):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "dir").mkdir()
    (tmp_path / "file").write_bytes(b"")
    destination = relative_to(tmp_path, given)
    with pytest.raises(OSError) as e:
        marrowfin.Writer(destination)
    assert type(e.value) is error
    assert (e.value.errno, e.value.strerror, e.value.filename) == (code, os.strerror(code), destination)
    assert sorted(p.name for p in tmp_path.rglob("*")) == ["dir", "file"]


CLOSE_PAST_A_SIZE_LIMIT = r"""
import resource, signal, sys, uuid
import numpy as np
import marrowfin
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
w = marrowfin.Writer(sys.argv[1], compress_signal=False)
w.add_run_info(marrowfin.create_run_info("acq"))
if sys.argv[2] == "reads table":
    # The reads wait in memory until close, which writes them itself.
    n = 30_000
    w.add_reads([marrowfin.ReadData(str(uuid.uuid4())) for _ in range(n)], [np.zeros(0, np.int16)] * n)
else:
    # The pending signal row goes to the file at close, through Arrow's writer.
    w.add_read_data(marrowfin.ReadData(str(uuid.uuid4())), np.ones(1_000_000, np.int16))
resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, resource.RLIM_INFINITY))
try:
    w.close()
except OSError as e:
    print(type(e).__name__, e.errno, e.strerror, e.filename, sep="|")
"""


def test_a_commit_refused_by_the_file_system_names_the_destination(tmp_path):
    # The destination became a directory while the file was being written.
    path = tmp_path / "late_dir.pod5"
    w = marrowfin.Writer(path)
    path.mkdir()
    with pytest.raises(IsADirectoryError) as e:
        w.close()
    assert (e.value.errno, e.value.strerror, e.value.filename) == (errno.EISDIR, os.strerror(errno.EISDIR), str(path))
    assert path.is_dir() and temporaries(tmp_path) == []


@pytest.mark.parametrize("written_at_close", ["reads table", "signal batch"])
def test_a_close_past_the_file_size_limit_raises_the_errnos_os_error(tmp_path, written_at_close):
    path = tmp_path / "too_big.pod5"
    out = subprocess.run([sys.executable, "-c", CLOSE_PAST_A_SIZE_LIMIT, str(path), written_at_close],
                         capture_output=True, text=True, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)},
                         timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == f"OSError|{errno.EFBIG}|{os.strerror(errno.EFBIG)}|{path}"
    assert not path.exists() and temporaries(tmp_path) == []


def test_with_block_aborts_on_exception_and_keeps_the_old_file(tmp_path):
    path = tmp_path / "kept.pod5"
    path.write_bytes(b"old")
    with pytest.raises(KeyError):
        with marrowfin.Writer(path) as w:
            w.add_run_info(run_info())
            w.add_read_data(marrowfin.ReadData(str(uuid.uuid4())), np.ones(5, np.int16))
            raise KeyError("boom")
    assert path.read_bytes() == b"old"
    assert temporaries(tmp_path) == []


@pytest.mark.parametrize("abort_fails", [False, True])
def test_with_block_left_by_an_exception_while_another_thread_adds_is_never_committed(tmp_path, monkeypatch,
                                                                                     abort_fails):
    path = tmp_path / "never.pod5"
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: unraisable.append(u.exc_type))
    inside, leave = threading.Event(), threading.Event()
    signals = [np.ones(5, np.int16), np.ones(7, np.int16)]

    class Gate:
        """Signals whose first item lets the with block fail, then waits for it to have failed."""

        def __len__(self):
            return len(signals)

        def __getitem__(self, i):
            if i == 0:
                inside.set()
                assert leave.wait(60)
            return signals[i]

    added = []
    with pytest.raises(KeyError) as failed:
        with marrowfin.Writer(path) as w:
            run = w.add_run_info(run_info())
            reads = [marrowfin.ReadData(str(uuid.uuid4()), run_info_index=run) for _ in signals]
            adder = threading.Thread(target=lambda: added.append(w.add_reads(reads, Gate())))
            adder.start()
            assert inside.wait(60)
            raise KeyError("boom")
    if abort_fails:
        os.remove(temporaries(tmp_path)[0])
    leave.set()
    adder.join(60)
    # The block's own exception, and the add ran to its end; then the
    # writer was discarded, a failure of that reported as unraisable.
    assert failed.value.args == ("boom",) and failed.value.__context__ is None
    assert added == [None]
    assert unraisable == ([FileNotFoundError] if abort_fails else [])
    assert not path.exists() and temporaries(tmp_path) == []
    with pytest.raises(marrowfin.Pod5Error, match="^Writer has already been finalized$"):
        w.add_read_data(reads[0], signals[0])
    assert w.close() is None


def test_with_block_raises_a_failed_close(tmp_path):
    target = tmp_path / "dir"
    with pytest.raises(IsADirectoryError) as e:
        with marrowfin.Writer(target):
            target.mkdir()
    assert e.value.filename == str(target)
    assert target.is_dir() and temporaries(tmp_path) == []


def discarded_when_collected(path):
    """The line on standard error that tells of `path`'s write discarded while the program runs."""
    return (f'marrowfin: discarded the unfinished write of "{path}" when it was collected: its Writer was never '
            f'closed, so the destination is left as it was; close each Writer, or use it in a `with` block, to have '
            f'its file written\n')


@pytest.mark.parametrize("given", ["run info", "read"])
def test_unclosed_writer_is_discarded_naming_its_destination(tmp_path, capfd, given):
    path = tmp_path / "kept.pod5"
    path.write_bytes(b"the file that was there")
    w = marrowfin.Writer(path)
    run = w.add_run_info(run_info())
    if given == "read":
        w.add_read_data(marrowfin.ReadData(str(uuid.uuid4()), run_info_index=run), np.ones(5, np.int16))
    capfd.readouterr()
    with pytest.warns(ResourceWarning) as caught:
        del w
        gc.collect()
    assert [str(c.message) for c in caught] == [
        "marrowfin.Writer was not explicitly closed; its unfinished write was discarded. Use a `with` block or "
        "call .close()."]
    assert capfd.readouterr().err == discarded_when_collected(path)
    assert path.read_bytes() == b"the file that was there"
    assert temporaries(tmp_path) == []


@pytest.mark.parametrize("file_there", [True, False])
def test_unclosed_writer_given_nothing_leaves_the_destination_as_it_was(tmp_path, capfd, file_there):
    # As `with Writer(path) as w:` interrupted (Ctrl-C) before its block was entered.
    path = tmp_path / "kept.pod5"
    before = None
    if file_there:
        with marrowfin.Writer(path) as w:
            w.add_run_info(run_info())
            w.add_read_data(marrowfin.ReadData(str(uuid.uuid4())), np.ones(5, np.int16))
        before = path.read_bytes()
    w = marrowfin.Writer(path)
    assert len(temporaries(tmp_path)) == 1
    capfd.readouterr()
    with pytest.warns(ResourceWarning) as caught:
        del w
        gc.collect()
    assert [str(c.message) for c in caught] == [
        "marrowfin.Writer was not explicitly closed and nothing was added to it; no output file was written."]
    assert capfd.readouterr().err == ""  # nothing it was given is lost
    assert (path.read_bytes() if path.exists() else None) == before
    assert temporaries(tmp_path) == []


def test_finaliser_warning_as_error_is_unraisable(tmp_path, capfd):
    path = tmp_path / "gc2.pod5"
    seen = []
    old_hook = sys.unraisablehook
    sys.unraisablehook = lambda u: seen.append(u.exc_type)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error", ResourceWarning)
            w = marrowfin.Writer(path)
            w.add_run_info(run_info())  # given something, so it is named
            del w
            gc.collect()
    finally:
        sys.unraisablehook = old_hook
    assert seen == [ResourceWarning]
    assert capfd.readouterr().err == discarded_when_collected(path)
    assert not path.exists() and temporaries(tmp_path) == []


POISONED = r"""
import resource, signal, sys, uuid, warnings
import numpy as np
import marrowfin
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, resource.RLIM_INFINITY))
w = marrowfin.Writer(sys.argv[1], compress_signal=False, signal_batch_size=1)
w.add_run_info(marrowfin.create_run_info("acq"))
rng = np.random.default_rng(0)
try:
    for i in range(100):
        w.add_read_data(marrowfin.ReadData(str(uuid.uuid4())), rng.integers(-9, 9, 200_000).astype(np.int16))
except OSError as e:
    print("add failed:", type(e).__name__, e.errno, e.filename == sys.argv[1])
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    del w
print("warning:", caught[0].message)
"""


def test_poisoned_writer_is_never_committed(tmp_path):
    path = tmp_path / "poisoned.pod5"
    out = subprocess.run([sys.executable, "-c", POISONED, str(path)], capture_output=True, text=True,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}, timeout=120)
    assert out.returncode == 0, out.stderr
    assert f"add failed: OSError {errno.EFBIG} True" in out.stdout
    assert ("warning: marrowfin.Writer was not explicitly closed; its unfinished write was discarded. Use a `with` "
            "block or call .close().") in out.stdout
    assert out.stderr == discarded_when_collected(path)
    assert not path.exists() and temporaries(tmp_path) == []


REAL_FILES = [str(p) for p in pb.real_pod5_files()]


@pytest.mark.skipif(not REAL_FILES, reason="sample files absent")
@pytest.mark.parametrize("source", REAL_FILES, ids=os.path.basename)
def test_real_files_copied_read_back_equal(tmp_path, source):
    src = marrowfin.Reader(source)
    reads = list(src)
    signals = [src.get_signal(r) for r in reads]
    path = tmp_path / "copy.pod5"
    with marrowfin.Writer(path) as w:
        for ri in src.run_infos:
            w.add_run_info(ri)
        w.add_reads(reads, signals)
    copy = expect_reads_back(path, reads, signals)
    assert run_info_values(copy.run_infos) == run_info_values(src.run_infos)


@pytest.mark.skipif(not REAL_FILES, reason="sample files absent")
@pytest.mark.parametrize("source", REAL_FILES, ids=os.path.basename)
@pytest.mark.parametrize("add", ["add_reads", "add_read_data"])
def test_real_files_copied_in_part_keep_every_field(tmp_path, source, add):
    # Each read copied with its first 100 samples: the copy says 100 samples
    # (or fewer for a shorter read), and its levels stay unmeasured.
    src = marrowfin.Reader(source)
    reads = src.reads()
    signals = [src.get_signal(r, max_samples=100) for r in reads]
    path = tmp_path / "copy.pod5"
    with marrowfin.Writer(path) as w:
        for ri in src.run_infos:
            w.add_run_info(ri)
        if add == "add_reads":
            w.add_reads(reads, signals)
        else:
            for read, signal in zip(reads, signals):
                w.add_read_data(read, signal)
    want = [{**row, "num_samples": len(signal)} for row, signal in zip(pb.reads_reference(source), signals)]
    got = pb.reads_reference(path)  # the columns the writer wrote, read with pyarrow
    for rows in (want, got):
        for row in rows:
            del row["signal_rows"]
    assert pb.comparable_rows(got) == pb.comparable_rows(want)
    assert all(np.isnan(row[k]) for row in got for k in ("open_pore_level", "expected_open_pore_level",
                                                          "selected_read_level"))
    copy = marrowfin.Reader(path)
    assert [x.num_samples for x in copy] == [len(s) for s in signals] == [min(100, x.num_samples) for x in reads]
    for x, signal in zip(copy, signals):
        np.testing.assert_array_equal(copy.get_signal(x), signal)


@pytest.mark.parametrize("compress", [True, False], ids=["parallel", "serial"])
def test_num_samples_written_for_a_read_data_is_its_signal_length(tmp_path, compress):
    rng = np.random.default_rng(9)
    made = marrowfin.ReadData(str(uuid.uuid4()))  # num_samples 0, as made by hand
    counted = marrowfin.ReadData(str(uuid.uuid4()), num_samples=154971)
    signals = [rng.integers(-9, 9, n).astype(np.int16) for n in (20, 100, 0)]
    path = tmp_path / "n.pod5"
    with marrowfin.Writer(path, compress_signal=compress) as w:
        w.add_run_info(run_info())
        w.add_reads([made, counted], signals[:2])
        w.add_read_data(marrowfin.ReadData(str(uuid.uuid4()), num_samples=7), signals[2])
    r = marrowfin.Reader(path)
    assert [x.num_samples for x in r] == [20, 100, 0]
    assert pb.read_embedded_tables(path)["reads"]["num_samples"].to_pylist() == [20, 100, 0]
    assert made.num_samples == 0 and counted.num_samples == 154971  # the caller's records are unchanged
