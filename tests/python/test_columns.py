"""Column export: to_dict, to_pandas and to_polars on a Reader."""
import sys
import uuid

import numpy as np
import pyarrow as pa
import pytest

import marrowfin
from tools.fixtures import pod5_builder as pb

KEYS = ["read_id", "read_number", "start_sample", "channel", "well", "pore_type", "calibration_offset",
        "calibration_scale", "median_before", "end_reason", "end_reason_forced", "run_info_index",
        "num_minknow_events", "num_samples", "tracked_scaling_scale", "tracked_scaling_shift",
        "predicted_scaling_scale", "predicted_scaling_shift", "num_reads_since_mux_change",
        "time_since_mux_change", "open_pore_level", "expected_open_pore_level", "selected_read_level"]
DTYPES = {"read_number": np.uint32, "start_sample": np.uint64, "channel": np.uint32, "well": np.uint8,
          "end_reason_forced": np.bool_, "run_info_index": np.uint32, "num_minknow_events": np.uint64,
          "num_samples": np.uint64, "num_reads_since_mux_change": np.uint32}


def make_reads(n):
    rng = np.random.default_rng(3)
    return [pb.ReadSpec(read_id=str(uuid.UUID(int=500 + i)), signal=rng.integers(-9, 9, size=i * 3).astype(np.int16),
                        read_number=i, start_sample=2**40 + i, channel=1 + i, well=i % 5, pore_type=f"p{i % 2}",
                        calibration_offset=i * 0.5, calibration_scale=0.25, median_before=float(i),
                        end_reason=pb.END_REASONS[i % 10], end_reason_forced=bool(i % 2),
                        num_minknow_events=7 * i, tracked_scaling_scale=2.0, num_reads_since_mux_change=i,
                        open_pore_level=3.5) for i in range(n)]


def check_columns(d, n):
    assert list(d) == KEYS
    for k in KEYS:
        v = d[k]
        if k in ("read_id", "pore_type", "end_reason"):
            assert isinstance(v, list) and len(v) == n and all(isinstance(x, str) for x in v)
        else:
            assert isinstance(v, np.ndarray) and v.ndim == 1 and len(v) == n
            assert v.dtype == DTYPES.get(k, np.float32), k
            assert v.flags.c_contiguous and v.flags.writeable


def test_columns_match_the_records(tmp_path):
    reads = make_reads(9)
    built = pb.build_pod5(tmp_path / "a.pod5", reads, read_batch_size=[4, 0, 5])
    r = marrowfin.Reader(str(built.path))
    d = r.to_dict()
    check_columns(d, 9)
    records = r.reads()
    for k in KEYS:
        want = [getattr(x, k) for x in records]
        got = d[k] if isinstance(d[k], list) else d[k].tolist()
        assert got == want, k
    # the record route (a selection) gives the same values in its own order
    sel = r.to_dict(selection=[x.read_id for x in records])
    check_columns(sel, 9)
    order = [sel["read_id"].index(rid) for rid in d["read_id"]]
    for k in KEYS:
        col = sel[k] if isinstance(sel[k], list) else sel[k].tolist()
        assert [col[i] for i in order] == (d[k] if isinstance(d[k], list) else d[k].tolist()), k


def test_empty_file_gives_empty_typed_columns(tmp_path):
    built = pb.build_pod5(tmp_path / "e.pod5", [], reads_batches=pb.reads_schema())
    check_columns(marrowfin.Reader(str(built.path)).to_dict(), 0)


def test_per_batch_defaults_widening_and_odd_keys(tmp_path):
    reads = make_reads(4)
    reads[3].run_info = -1
    reads[2].end_reason = "Unknown"  # not a name: exports "unknown"

    def transform(i, batch):
        # Both batches carry a UInt32 num_reads_since_mux_change; the pore_type key
        # of row 0 points past its dictionary.
        keys = pa.array([7] + [0] * (batch.num_rows - 1), pa.int16())
        pore = pa.DictionaryArray.from_arrays(keys, batch.column(batch.schema.get_field_index("pore_type")).dictionary,
                                              safe=False)
        return pb.retype_column(batch, "pore_type", pore)
    built = pb.build_pod5(tmp_path / "w.pod5", reads, read_batch_size=2, reads_batch_transform=transform,
                          channel_type=pa.uint16())
    d = marrowfin.Reader(str(built.path)).to_dict()
    assert d["channel"].dtype == np.uint32 and d["channel"].tolist() == [1, 2, 3, 4]
    assert d["run_info_index"].tolist()[3] == 4294967295
    assert d["pore_type"][0] == "" and d["pore_type"][2] == ""
    assert d["end_reason"][2] == "unknown"


def test_absent_optional_column_is_filled(tmp_path):
    reads = make_reads(3)
    built = pb.build_pod5(tmp_path / "o.pod5", reads,
                          reads_batch_transform=lambda i, b: pb.drop_column(pb.drop_column(b, "tracked_scaling_scale"),
                                                                           "num_reads_since_mux_change"))
    d = marrowfin.Reader(str(built.path)).to_dict()
    assert d["tracked_scaling_scale"].tolist() == [1.0] * 3
    assert d["num_reads_since_mux_change"].tolist() == [0] * 3


def test_route_differences(tmp_path):
    reads = make_reads(3)
    built = pb.build_pod5(tmp_path / "s.pod5", reads,
                          reads_batch_transform=lambda i, b: pb.rename_column(b, "start", "start_sample"))
    r = marrowfin.Reader(str(built.path))
    with pytest.raises(marrowfin.Pod5Error, match="Missing required field: start$"):
        r.to_dict()
    sel = r.to_dict(selection=[reads[0].read_id])
    assert sel["start_sample"].tolist() == [reads[0].start_sample]
    built2 = pb.build_pod5(tmp_path / "r.pod5", reads, reads_batch_transform=lambda i, b: pb.drop_column(b, "run_info"))
    with pytest.raises(marrowfin.Pod5Error, match="Missing required field: run_info"):
        marrowfin.Reader(str(built2.path)).to_dict()


def test_argument_errors(tmp_path):
    built = pb.build_pod5(tmp_path / "a.pod5", make_reads(2))
    r = marrowfin.Reader(str(built.path))
    with pytest.raises(TypeError) as e:
        r.to_dict("abc")
    assert e.value.__notes__ == ["while processing 'selection'"]
    with pytest.raises(TypeError):
        r.to_dict(None, 1)
    with pytest.raises(KeyError):
        r.to_pandas([str(uuid.UUID(int=1))])


def test_dataframes(tmp_path):
    built = pb.build_pod5(tmp_path / "a.pod5", make_reads(5))
    r = marrowfin.Reader(str(built.path))
    frame = r.to_pandas()
    assert list(frame.columns) == KEYS and len(frame) == 5
    assert frame["channel"].tolist() == [1, 2, 3, 4, 5]
    pl_frame = r.to_polars()
    assert pl_frame.columns == KEYS and pl_frame.height == 5


@pytest.mark.parametrize("module,method", [("pandas", "to_pandas"), ("polars", "to_polars")])
def test_missing_package_gives_the_install_hint(tmp_path, monkeypatch, module, method):
    built = pb.build_pod5(tmp_path / "a.pod5", make_reads(2))
    r = marrowfin.Reader(str(built.path))
    monkeypatch.setitem(sys.modules, module, None)  # import raises ModuleNotFoundError
    with pytest.raises(ImportError) as e:
        getattr(r, method)()
    assert str(e.value) == f"{module} is required for {method}(); install {module} or use to_dict()"
    with pytest.raises(KeyError):  # selection errors come first
        getattr(r, method)([str(uuid.UUID(int=1))])


def test_other_import_failures_propagate(tmp_path, monkeypatch):
    import builtins
    built = pb.build_pod5(tmp_path / "a.pod5", make_reads(2))
    r = marrowfin.Reader(str(built.path))
    real_import = builtins.__import__

    def broken(name, *a, **k):
        if name == "pandas":
            raise RuntimeError("pandas is broken")
        return real_import(name, *a, **k)
    monkeypatch.delitem(sys.modules, "pandas", raising=False)
    monkeypatch.setattr(builtins, "__import__", broken)
    with pytest.raises(RuntimeError, match="pandas is broken"):
        r.to_pandas()


@pytest.mark.parametrize("path", pb.real_pod5_files(), ids=lambda p: p.name)
def test_real_files_match_pyarrow(path):
    table = pb.read_embedded_tables(path)["reads"]
    d = marrowfin.Reader(str(path)).to_dict()
    assert d["read_id"] == [str(uuid.UUID(bytes=b)) for b in table["read_id"].to_pylist()]
    for key, col in [("read_number", "read_number"), ("start_sample", "start"), ("channel", "channel"),
                     ("well", "well"), ("num_samples", "num_samples"), ("end_reason_forced", "end_reason_forced"),
                     ("pore_type", "pore_type"), ("end_reason", "end_reason")]:
        got = d[key] if isinstance(d[key], list) else d[key].tolist()
        assert got == table[col].to_pylist(), key
    for key in ("calibration_offset", "calibration_scale", "median_before", "tracked_scaling_scale"):
        np.testing.assert_array_equal(d[key], table[key].to_numpy().astype(np.float32))


def test_dataset_export_matches_the_reader(tmp_path):
    reads = make_reads(6)
    (tmp_path / "d").mkdir()
    a = pb.build_pod5(tmp_path / "d" / "a.pod5", reads[:4])
    b = pb.build_pod5(tmp_path / "d" / "b.pod5", reads[4:])
    ds = marrowfin.DatasetReader(str(tmp_path / "d"))
    d = ds.to_dict()
    check_columns(d, 6)
    ra, rb = marrowfin.Reader(str(a.path)).to_dict(), marrowfin.Reader(str(b.path)).to_dict()
    for k in KEYS:
        joined = (ra[k] + rb[k]) if isinstance(ra[k], list) else np.concatenate([ra[k], rb[k]]).tolist()
        got = d[k] if isinstance(d[k], list) else d[k].tolist()
        assert got == joined, k
    sel = ds.to_pandas(selection=[reads[5].read_id, reads[0].read_id])
    assert sorted(sel["read_id"]) == sorted([reads[5].read_id, reads[0].read_id])
    with pytest.raises(KeyError, match="not found in dataset"):
        ds.to_polars(selection=[str(uuid.UUID(int=1))])
    assert ds.to_polars(selection=[str(uuid.UUID(int=1))], missing_ok=True).height == 0


def test_file_whose_batches_do_not_bind_reader_vs_dataset(tmp_path):
    reads = make_reads(3)
    built = pb.build_pod5(tmp_path / "r.pod5", reads,
                          reads_batch_transform=lambda i, b: pb.with_unread_bad_dictionary_values(b))
    with pytest.raises(marrowfin.Pod5Error, match="Invalid field data: pore_type: String offsets out of range"):
        marrowfin.Reader(str(built.path)).to_dict()
    d = marrowfin.DatasetReader(str(built.path)).to_dict()  # row-by-row fallback
    assert d["run_info_index"].tolist() == [0, 0, 0]
    assert d["read_id"] == [r.read_id for r in reads]


# --- levels a file lacks ----------------------------------------------------

LEVELS = ("open_pore_level", "expected_open_pore_level", "selected_read_level")


def levels_by_id(ids, columns):
    """{read id: (the three levels)} from parallel columns."""
    return {rid: tuple(float(columns[k][j]) for k in LEVELS) for j, rid in enumerate(ids)}


def record_levels(records):
    return levels_by_id([x.read_id for x in records], {k: [getattr(x, k) for x in records] for k in LEVELS})


def table_levels(table):
    if isinstance(table, dict):
        return levels_by_id(table["read_id"], table)
    return levels_by_id(list(table["read_id"]), {k: table[k].to_numpy() for k in LEVELS})


def assert_same_levels(got, want):
    assert sorted(got) == sorted(want)
    ids = sorted(want)
    np.testing.assert_array_equal(np.array([got[i] for i in ids], np.float32),
                                  np.array([want[i] for i in ids], np.float32))


def unmeasured_files(tmp_path, unbound):
    """A directory of a.pod5, whose reads table lacks the three level
    columns as files from acquisition software do (and, with `unbound`,
    holds pore_type values no row names that cannot be read, so that only
    the by-name route decodes it), and b.pod5, which stores them."""
    reads = make_reads(6)
    for i, r in enumerate(reads):
        r.open_pore_level, r.expected_open_pore_level, r.selected_read_level = 100.0 + i, 200.0 + i, 300.0 + i

    def as_acquired(i, batch):
        for name in LEVELS:
            batch = pb.drop_column(batch, name)
        return pb.with_unread_bad_dictionary_values(batch) if unbound else batch

    d = tmp_path / "d"
    d.mkdir()
    a = pb.build_pod5(d / "a.pod5", reads[:3], read_batch_size=[1, 2], reads_batch_transform=as_acquired)
    b = pb.build_pod5(d / "b.pod5", reads[3:])
    want = {r.read_id: (np.nan,) * 3 if i < 3 else (100.0 + i, 200.0 + i, 300.0 + i) for i, r in enumerate(reads)}
    return str(d), str(a.path), str(b.path), want


def test_levels_a_file_lacks_read_as_nan_by_every_route_and_export(tmp_path):
    d, a, b, want = unmeasured_files(tmp_path, unbound=False)
    readers, ds = [marrowfin.Reader(a), marrowfin.Reader(b)], marrowfin.DatasetReader(d)

    def per_file(levels_of):
        return lambda: {k: v for r in readers for k, v in levels_of(r, r.read_ids()).items()}

    routes = {
        "Reader iteration": per_file(lambda r, ids: record_levels(list(r))),
        "Reader.reads": per_file(lambda r, ids: record_levels(r.reads())),
        "Reader.reads(selection)": per_file(lambda r, ids: record_levels(r.reads(selection=ids))),
        "Reader.get_read": per_file(lambda r, ids: record_levels([r.get_read(i) for i in ids])),
        "Reader.get_reads": per_file(lambda r, ids: record_levels(r.get_reads(ids))),
        "Reader.to_dict": per_file(lambda r, ids: table_levels(r.to_dict())),
        "Reader.to_dict(selection)": per_file(lambda r, ids: table_levels(r.to_dict(selection=ids))),
        "Reader.to_pandas": per_file(lambda r, ids: table_levels(r.to_pandas())),
        "Reader.to_polars": per_file(lambda r, ids: table_levels(r.to_polars())),
        "DatasetReader iteration": lambda: record_levels(list(ds)),
        "DatasetReader.reads": lambda: record_levels(ds.reads()),
        "DatasetReader.reads(selection)": lambda: record_levels(ds.reads(selection=list(want))),
        "DatasetReader.to_dict": lambda: table_levels(ds.to_dict()),
        "DatasetReader.to_pandas": lambda: table_levels(ds.to_pandas()),
        "DatasetReader.to_polars": lambda: table_levels(ds.to_polars()),
    }
    for name, route in routes.items():
        try:
            assert_same_levels(route(), want)
        except AssertionError as e:
            raise AssertionError(name) from e
    # A record made by hand holds them unmeasured too.
    made = marrowfin.ReadData(next(iter(want)))
    assert all(np.isnan(getattr(made, k)) for k in LEVELS)


def test_levels_a_file_lacks_read_as_nan_row_by_row(tmp_path):
    d, a, _, want = unmeasured_files(tmp_path, unbound=True)
    r, ds = marrowfin.Reader(a), marrowfin.DatasetReader(d)
    with pytest.raises(marrowfin.Pod5Error, match="Invalid field data: pore_type: String offsets out of range"):
        r.to_dict()
    mine = {i: want[i] for i in r.read_ids()}
    assert_same_levels(record_levels([r.get_read(i) for i in mine]), mine)
    assert_same_levels(record_levels(ds.reads()), want)  # a.pod5's batches do not bind: row by row
    assert_same_levels(table_levels(ds.to_dict()), want)
    assert_same_levels(record_levels(list(ds)), want)


def test_a_copy_keeps_unmeasured_levels_unmeasured(tmp_path):
    _, a, _, want = unmeasured_files(tmp_path, unbound=False)
    src = marrowfin.Reader(a)
    reads = src.reads()
    want = {x.read_id: want[x.read_id] for x in reads}
    copy = tmp_path / "copy.pod5"
    with marrowfin.Writer(copy) as w:
        for info in src.run_infos:
            w.add_run_info(info)
        w.add_reads(reads, [src.get_signal(x) for x in reads])
    # Written as NaN columns, as pyarrow and the file's own reader see them.
    table = pb.read_embedded_tables(copy)["reads"]
    assert_same_levels(levels_by_id([str(uuid.UUID(bytes=x)) for x in table["read_id"].to_pylist()],
                                    {k: table[k].to_numpy() for k in LEVELS}), want)
    assert_same_levels(table_levels(marrowfin.Reader(copy).to_dict()), want)
