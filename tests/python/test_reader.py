"""The Reader class: construction, properties, lookups, selections, iteration."""
import errno
import os
import pathlib
import uuid

import numpy as np
import pyarrow as pa
import pytest

import marrowfin
from tools.fixtures import pod5_builder as pb


def make_reads(n, seed=0, **fields):
    rng = np.random.default_rng(seed)
    return [
        pb.ReadSpec(
            read_id=str(uuid.UUID(int=int(rng.integers(1, 2**62)) << 64 | i)),
            signal=rng.integers(-500, 500, size=int(rng.integers(0, 300))).astype(np.int16),
            read_number=i,
            channel=i + 1,
            well=1 + i % 4,
            end_reason=pb.END_REASONS[i % 10],
            **fields,
        )
        for i in range(n)
    ]


@pytest.fixture
def small(tmp_path):
    reads = make_reads(7)
    built = pb.build_pod5(tmp_path / "a.pod5", reads, read_batch_size=[3, 0, 4], signal_batch_size=2)
    return built


def test_properties_len_repr(small):
    r = marrowfin.Reader(str(small.path))
    assert r.path == str(small.path)
    assert r.file_identifier == small.file_identifier
    assert r.software == "marrowfin-fixtures"
    assert r.pod5_version == "0.3.44"
    assert len(r) == r.read_count == 7
    assert r.read_batch_count == 3
    assert r.signal_row_count == small.total_signal_rows
    assert repr(r) == f"Reader('{small.path}', reads=7)"
    assert [ri.acquisition_id for ri in r.run_infos] == ["acq0"]
    assert r.run_infos[0] is not r.run_infos[0]


def test_pathlike_and_bytes_paths(small):
    assert len(marrowfin.Reader(pathlib.Path(small.path))) == 7
    with pytest.raises(TypeError) as e:
        marrowfin.Reader(bytes(small.path))
    assert e.value.__notes__ == ["while processing 'path'"]


def test_open_errors(tmp_path):
    with pytest.raises(FileNotFoundError) as e:
        marrowfin.Reader(str(tmp_path / "missing.pod5"))
    assert e.value.errno == errno.ENOENT and e.value.strerror == os.strerror(errno.ENOENT)
    assert e.value.filename == str(tmp_path / "missing.pod5")
    assert str(e.value) == f"[Errno 2] No such file or directory: '{tmp_path / 'missing.pod5'}'"
    junk = tmp_path / "junk.pod5"
    junk.write_bytes(np.random.default_rng(1).bytes(4096))
    with pytest.raises(marrowfin.Pod5Error, match="^Invalid POD5 signature$"):
        marrowfin.Reader(str(junk))


def test_empty_file_and_tiny_file(tmp_path):
    empty = tmp_path / "empty.pod5"
    empty.write_bytes(b"")
    with pytest.raises(marrowfin.Pod5Error, match="Invalid POD5 signature"):
        marrowfin.Reader(str(empty))
    tiny = tmp_path / "tiny.pod5"
    tiny.write_bytes(pb.SIGNATURE + b"\0" * 20)
    with pytest.raises(marrowfin.Pod5Error, match="Invalid footer: File too small"):
        marrowfin.Reader(str(tiny))


def test_file_without_reads(tmp_path):
    built = pb.build_pod5(tmp_path / "none.pod5", [])
    r = marrowfin.Reader(str(built.path))
    with pytest.raises(marrowfin.Pod5Error, match="Missing required field: reads table"):
        len(r)
    assert r.signal_row_count == 0
    assert r.prefetch_signal() is None


def test_zero_reads_is_falsy(tmp_path):
    built = pb.build_pod5(tmp_path / "z.pod5", [], reads_batches=pb.reads_schema())
    r = marrowfin.Reader(str(built.path))
    assert len(r) == 0 and not r
    assert list(r) == [] and r.reads() == []


def prerelease_pod5(path, reads):
    """A file of the 2022 pre-release layout: version 0.0.x, pore, calibration,
    end reason and run info as dictionaries of structs, no run-information
    table."""
    meta = pb.pod5_schema_metadata(str(uuid.uuid4()), "MinKNOW 22.03", "0.0.32")
    rows, per_read = pb.chunk_reads(reads)

    def dictionary(values, value_type):
        return pa.DictionaryArray.from_arrays(pa.array([0] * len(reads), pa.int16()), pa.array(values, value_type))

    batch = pa.RecordBatch.from_pydict({
        "read_id": pa.array([pb.read_id_bytes(r.read_id) for r in reads], pa.binary(16)),
        "signal": pa.array(per_read, pa.list_(pa.uint64())),
        "pore": dictionary([{"channel": 1, "well": 1, "pore_type": "not_set"}],
                           pa.struct([("channel", pa.uint16()), ("well", pa.uint8()), ("pore_type", pa.string())])),
        "calibration": dictionary([{"offset": -240.0, "scale": 0.17}],
                                  pa.struct([("offset", pa.float32()), ("scale", pa.float32())])),
        "read_number": pa.array(range(len(reads)), pa.uint32()),
        "start": pa.array([0] * len(reads), pa.uint64()),
        "median_before": pa.array([0.0] * len(reads), pa.float32()),
        "end_reason": dictionary([{"name": "signal_positive", "forced": False}],
                                 pa.struct([("name", pa.string()), ("forced", pa.bool_())])),
        "run_info": dictionary([{"acquisition_id": "acq", "sample_rate": 4000}],
                               pa.struct([("acquisition_id", pa.string()), ("sample_rate", pa.uint16())])),
    }).replace_schema_metadata(meta)
    signal = pb.make_signal_batch(rows, False, meta)
    path.write_bytes(pb.assemble_pod5(pb.ipc_file_bytes(signal), None, pb.ipc_file_bytes(batch),
                                      software="MinKNOW 22.03", pod5_version="0.0.32"))
    return path


# The reads table lacks pore_type, the first required column iteration looks
# for that it lacks: it is refused when first opened, on every route.
PRERELEASE_REFUSAL = "Missing required field: pore_type"


@pytest.mark.parametrize("call", [
    lambda r, ids: list(r),
    lambda r, ids: r.reads(),
    lambda r, ids: r.to_dict(),
    lambda r, ids: r.get_read(ids[0]),
    lambda r, ids: r.get_reads(ids),
], ids=["iteration", "reads", "to_dict", "get_read", "get_reads"])
def test_prerelease_layout_is_refused(tmp_path, call):
    reads = make_reads(3)
    path = prerelease_pod5(tmp_path / "old.pod5", reads)
    r = marrowfin.Reader(str(path))
    assert r.pod5_version == "0.0.32" and r.run_infos == []
    with pytest.raises(marrowfin.Pod5Error) as e:
        call(r, [x.read_id for x in reads])
    assert str(e.value) == f"{path}: {PRERELEASE_REFUSAL}"


@pytest.mark.parametrize("call", [
    list,
    lambda ds: ds.reads(),
    lambda ds: ds.to_dict(),
    lambda ds: ds.to_dict(selection=[ds.read_ids()[-1]]),
], ids=["iteration", "reads", "to_dict", "selection"])
def test_prerelease_layout_in_a_dataset_is_named(tmp_path, call):
    # Among many files, the refusal starts with the path of the one refused,
    # as a file the dataset cannot open is named.
    pb.build_pod5(tmp_path / "a.pod5", make_reads(2))
    old = prerelease_pod5(tmp_path / "old.pod5", make_reads(3))
    ds = marrowfin.DatasetReader(str(tmp_path))
    with pytest.raises(marrowfin.Pod5Error) as e:
        call(ds)
    assert str(e.value) == f"{old}: {PRERELEASE_REFUSAL}"


# Only ASCII digits make a number: anything else counts as unset, and the
# default limit (5,000,000 reads) indexes the small file.
@pytest.mark.parametrize("value, resident", [("0", False), ("00", False), ("+0", True), ("-0", True), (" 0", True),
                                             ("0 ", True), ("\t0", True), ("", True), ("0x0", True), ("0e0", True),
                                             ("\u0660", True)])  # ARABIC-INDIC DIGIT ZERO
def test_autoindex_max_takes_only_digits(small, monkeypatch, value, resident):
    monkeypatch.setenv("MARROWFIN_AUTOINDEX_MAX", value)
    with marrowfin.Reader(str(small.path)) as r:
        assert r.index_resident == resident


def test_context_manager_and_autoindex(small, monkeypatch):
    monkeypatch.setenv("MARROWFIN_AUTOINDEX_MAX", "0")
    with marrowfin.Reader(str(small.path)) as r:
        assert isinstance(r, marrowfin.Reader)
        assert not r.index_resident
    monkeypatch.delenv("MARROWFIN_AUTOINDEX_MAX")
    r2 = marrowfin.Reader(str(small.path))
    with r2 as same:
        assert same is r2 and r2.index_resident
    assert len(r2) == 7  # still usable after the block
    with pytest.raises(ZeroDivisionError):
        with marrowfin.Reader(str(small.path)):
            1 / 0


@pytest.mark.parametrize("lay,held", [
    (lambda p: None, False),
    (lambda p: p.write_bytes(b""), True),  # existence only: never opened
    (lambda p: p.mkdir(), False),
    (lambda p: os.mkfifo(p), False),
    (lambda p: (p.with_name("elsewhere").write_bytes(b"x"), p.symlink_to("elsewhere")), True),
    (lambda p: p.symlink_to("nowhere"), False),
], ids=["nothing", "empty file", "directory", "fifo", "link to a file", "dangling link"])
def test_has_index_says_whether_a_file_lies_at_the_sidecar_path(small, lay, held):
    r = marrowfin.Reader(str(small.path))
    lay(pathlib.Path(str(small.path) + ".p5s"))
    assert r.has_index is held


@pytest.mark.parametrize("form", [str.upper, lambda s: s.replace("-", ""), lambda s: "{" + s + "}",
                                  lambda s: "URN:UUID:" + s, lambda s: s])
def test_get_read_every_text_form(small, form):
    r = marrowfin.Reader(str(small.path))
    want = small.reads[5]
    got = r.get_read(form(want.read_id))
    assert got.read_id == want.read_id and got.channel == want.channel
    assert r.index_resident
    missing = str(uuid.UUID(int=12345))
    with pytest.raises(ValueError, match=f"^Read not found: {missing}$"):
        r.get_read(form(missing))


def test_get_read_bad_text(small):
    r = marrowfin.Reader(str(small.path))
    with pytest.raises(ValueError) as e:
        r.get_read("x")
    assert str(e.value) == "Invalid UUID: Invalid format: 'x'"
    with pytest.raises(TypeError) as e:
        r.get_read(5)
    assert e.value.__notes__ == ["while processing 'read_id'"]


def test_reads_all_and_iteration_agree(small):
    r = marrowfin.Reader(str(small.path))
    all_reads = r.reads()
    assert [x.read_id for x in all_reads] == [s.read_id for s in small.reads]
    assert r.reads(selection=None, missing_ok=True) == all_reads
    it = iter(r)
    assert type(it).__name__ == "PyReadIterator"
    assert iter(it) is it
    listed = list(it)
    assert [x.read_id for x in listed] == [x.read_id for x in all_reads]
    assert [x.end_reason for x in listed] == [s.end_reason for s in small.reads]
    with pytest.raises(StopIteration):
        next(it)
    with pytest.raises(StopIteration):
        next(it)
    with pytest.raises(TypeError):
        type(it)()


def test_selections(small):
    r = marrowfin.Reader(str(small.path))
    a, b = small.reads[1].read_id, str(uuid.UUID(int=99))
    assert r.reads([]) == [] and not r.index_resident
    with pytest.raises(KeyError) as e:
        r.reads([a, a.upper(), b])
    assert e.value.args == ("1 of 2 requested read id(s) not found (pass missing_ok=True to ignore)",)
    got = r.reads([a, b], missing_ok=True)
    assert [x.read_id for x in got] == [a]
    # grouped by batch in ascending order whatever the selection's order
    ids = [s.read_id for s in small.reads]
    got = r.get_reads(list(reversed(ids)))
    batch_of = {rid: (0 if i < 3 else 2) for i, rid in enumerate(ids)}
    assert [batch_of[x.read_id] for x in got] == sorted(batch_of[x.read_id] for x in got)
    assert sorted(x.read_id for x in got) == sorted(ids)


def test_selection_errors(small):
    r = marrowfin.Reader(str(small.path))
    ok = small.reads[0].read_id
    with pytest.raises(ValueError, match="Invalid UUID"):
        r.reads([ok, str(uuid.UUID(int=7)), "nope"])
    assert not r.index_resident  # parse errors come before the index is built
    for bad, name in [("abc", "selection"), (5, "selection"), ([1], "selection")]:
        with pytest.raises(TypeError) as e:
            r.reads(bad)
        assert e.value.__notes__ == [f"while processing '{name}'"]
    with pytest.raises(TypeError):
        r.get_reads(None)
    with pytest.raises(TypeError):
        r.reads([ok], missing_ok=1)


def test_read_ids(small):
    r = marrowfin.Reader(str(small.path))
    assert r.read_ids() == [s.read_id for s in small.reads]


def test_read_ids_reads_the_read_id_column_where_it_stands(tmp_path):
    reads = make_reads(3)
    def transform(i, batch):
        cols = [batch.column(n) for n in range(1, batch.num_columns)] + [batch.column(0)]
        names = batch.schema.names[1:] + batch.schema.names[:1]
        return pa.RecordBatch.from_arrays(cols, names=names)
    built = pb.build_pod5(tmp_path / "x.pod5", reads, reads_batch_transform=transform)
    r = marrowfin.Reader(str(built.path))
    assert r.read_ids() == [s.read_id for s in reads] == [x.read_id for x in r]


def test_iterator_moves_past_a_batch_that_does_not_bind(tmp_path):
    reads = make_reads(6)
    # Each batch's pore_type dictionary holds a value that cannot be read.
    built = pb.build_pod5(tmp_path / "x.pod5", reads, read_batch_size=2,
                          reads_batch_transform=lambda i, b: pb.with_unread_bad_dictionary_values(b))
    it = iter(marrowfin.Reader(str(built.path)))
    for _ in range(3):  # one error per batch, then the end
        with pytest.raises(marrowfin.Pod5Error, match="^Invalid field data: pore_type: String offsets out of range$"):
            next(it)
    with pytest.raises(StopIteration):
        next(it)


def test_iteration_refuses_a_table_lacking_a_required_column_at_once(tmp_path):
    built = pb.build_pod5(tmp_path / "x.pod5", make_reads(6), read_batch_size=2,
                          reads_batch_transform=lambda i, b: pb.drop_column(b, "well"))
    r = marrowfin.Reader(str(built.path))
    for _ in range(2):  # not kept: asked again, refused again
        with pytest.raises(marrowfin.Pod5Error) as e:
            iter(r)
        assert str(e.value) == f"{built.path}: Missing required field: well"


DUPLICATE_ID_LOOKUPS = {
    "get_read": lambda r, rid: [r.get_read(rid)],
    "get_reads": lambda r, rid: r.get_reads([rid]),
    "reads(selection)": lambda r, rid: r.reads(selection=[rid]),
    "reads(missing_ok)": lambda r, rid: r.reads(selection=[rid], missing_ok=True),
    "to_dict(selection)": lambda r, rid: list(r.to_dict(selection=[rid])["read_number"]),
}


@pytest.mark.parametrize("sidecar", [False, True], ids=["scanned", "sidecar"])
@pytest.mark.parametrize("lookup", DUPLICATE_ID_LOOKUPS)
def test_duplicate_ids_last_occurrence_wins(tmp_path, lookup, sidecar):
    reads = make_reads(4)
    reads[2].read_id = reads[0].read_id
    built = pb.build_pod5(tmp_path / "d.pod5", reads, read_batch_size=2)
    if sidecar:
        marrowfin.Reader(str(built.path)).build_index()
    r = marrowfin.Reader(str(built.path))
    got = DUPLICATE_ID_LOOKUPS[lookup](r, reads[0].read_id)
    numbers = [x.read_number if hasattr(x, "read_number") else int(x) for x in got]
    assert numbers == [2]
    # Iteration and the id list keep both.
    assert [x.read_number for x in r] == [0, 1, 2, 3]
    assert r.read_ids().count(reads[0].read_id) == 2


@pytest.mark.parametrize("path", pb.real_pod5_files(), ids=lambda p: p.name)
def test_real_files_match_pyarrow(path):
    table = pb.read_embedded_tables(path)["reads"].to_pylist()
    r = marrowfin.Reader(str(path))
    reads = r.reads()
    assert len(reads) == len(table) == len(r)
    for got, want in zip(reads, table):
        assert got.read_id == str(uuid.UUID(bytes=want["read_id"]))
        assert got.read_number == want["read_number"]
        assert got.start_sample == want["start"]
        assert got.channel == want["channel"] and got.well == want["well"]
        assert got.pore_type == want["pore_type"] and got.end_reason == want["end_reason"]
        assert got.num_samples == want["num_samples"]
        assert got.signal_rows == want["signal"]
        for f in ("calibration_offset", "calibration_scale", "median_before", "tracked_scaling_scale",
                  "predicted_scaling_shift", "time_since_mux_change"):
            np.testing.assert_equal(np.float32(getattr(got, f)), np.float32(want[f]))
        assert got.end_reason_forced == want["end_reason_forced"]
        assert got.num_minknow_events == want["num_minknow_events"]
        assert got.num_reads_since_mux_change == want["num_reads_since_mux_change"]
    assert [x.read_id for x in r] == [x.read_id for x in reads]
    assert r.get_read(reads[-1].read_id) == reads[-1]


def rows_of_columns(d):
    """A column export as one {field: value} per read."""
    names = ["read_id", *pb.READ_FIELDS, "run_info_index"]
    columns = {k: list(d[k]) if isinstance(d[k], list) else d[k].tolist() for k in names}
    return [{k: columns[k][i] for k in names} for i in range(len(columns["read_id"]))]


@pytest.mark.parametrize("path", pb.real_pod5_files(), ids=lambda p: p.name)
def test_real_files_every_field_by_every_route(path):
    # The reference is the reads table read with pyarrow, a column the file
    # lacks at its format value: the three levels, absent from these files,
    # are NaN.
    want = pb.comparable_rows(pb.reads_reference(path))
    assert {row["open_pore_level"] for row in want} == {np.float32("nan").tobytes().hex()}
    r, ds = marrowfin.Reader(str(path)), marrowfin.DatasetReader(str(path))
    ids = [row["read_id"] for row in want]
    by_records = {
        "Reader iteration": lambda: list(r),
        "Reader.reads": r.reads,
        "Reader.reads(selection)": lambda: r.reads(selection=ids),
        "Reader.get_read": lambda: [r.get_read(i) for i in ids],
        "Reader.get_reads": lambda: r.get_reads(ids),
        "DatasetReader iteration": lambda: list(ds),
        "DatasetReader.reads": ds.reads,
        "DatasetReader.reads(selection)": lambda: ds.reads(selection=ids),
    }
    by_columns = {
        "Reader.to_dict": r.to_dict,
        "Reader.to_dict(selection)": lambda: r.to_dict(selection=ids),
        "Reader.to_pandas": lambda: r.to_pandas().to_dict("list"),
        "Reader.to_polars": lambda: r.to_polars().to_dict(as_series=False),
        "DatasetReader.to_dict": ds.to_dict,
        "DatasetReader.to_pandas": lambda: ds.to_pandas().to_dict("list"),
        "DatasetReader.to_polars": lambda: ds.to_polars().to_dict(as_series=False),
    }
    in_order = lambda rows: sorted(rows, key=lambda row: ids.index(row["read_id"]))  # noqa: E731
    for name, route in by_records.items():
        got = pb.comparable_rows(pb.record_fields(x) for x in route())
        assert in_order(got) == want, name
    columns_want = [{k: v for k, v in row.items() if k != "signal_rows"} for row in want]
    for name, route in by_columns.items():
        got = pb.comparable_rows(rows_of_columns(route()))
        assert in_order(got) == columns_want, name


def test_a_fifo_fails_instead_of_waiting(tmp_path):
    import os
    import subprocess
    import sys
    fifo = tmp_path / "pipe.pod5"
    os.mkfifo(fifo)
    code = f"import marrowfin\ntry:\n    marrowfin.Reader({str(fifo)!r})\nexcept OSError as e:\n    print('OSError', e)\n"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert out.stdout.startswith("OSError"), out.stdout + out.stderr
