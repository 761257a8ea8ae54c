"""The full load of a per-file sidecar, seen through Reader.design()."""
import json
import re
import time
import uuid

import numpy as np
import pyarrow as pa
import pytest

import marrowfin
from tools.fixtures import pod5_builder as pb
from tools.fixtures import sidecar_builder as sb

DESIGN = {"key_columns": ["barcode"], "value_columns": ["condition"],
          "rows": [["bc01", "treated"], ["bc02", "contrôle ✓"]]}


@pytest.fixture
def pod5(tmp_path):
    reads = [pb.ReadSpec(read_id=str(uuid.UUID(int=(i + 1) << 70 | i)), read_number=i) for i in range(6)]
    return pb.build_pod5(tmp_path / "a.pod5", reads, read_batch_size=[2, 4])


def ids_of(pod5):
    return [e[0] for e in sb.index_of(pod5.path)]


def design_of(pod5):
    return marrowfin.Reader(str(pod5.path)).design()


def fault(pod5, message):
    """The full text of a fault of the sidecar beside `pod5`: it names it."""
    return f"Parse error: {sb.sidecar_path(pod5.path)}: {message}"


def test_no_sidecar_or_no_design_is_none(pod5):
    assert design_of(pod5) is None
    sb.write_per_file(pod5.path)
    assert design_of(pod5) is None


def test_design_round_trip(pod5):
    sb.write_per_file(pod5.path, design=DESIGN, labels={"barcode": {i: "bc01" for i in ids_of(pod5)}})
    got = design_of(pod5)
    assert list(got) == ["key_columns", "value_columns", "rows"]
    assert got["key_columns"] == ["barcode"] and got["value_columns"] == ["condition"]
    assert got["rows"] == [{"barcode": "bc01", "condition": "treated"},
                           {"barcode": "bc02", "condition": "contrôle ✓"}]


def test_the_design_is_what_its_docstring_says(pod5):
    sb.write_per_file(pod5.path, design=DESIGN, labels={"barcode": {i: "bc01" for i in ids_of(pod5)}})
    r = marrowfin.Reader(str(pod5.path))
    assert marrowfin.Reader.design.__doc__ == (
        "The experimental design recorded in the .p5s sidecar, or None.\n\n"
        "Returns a dict with ``key_columns`` (annotation names forming the lookup\n"
        "key), ``value_columns`` (experimental variables) and ``rows`` (list of\n"
        "dicts, one per design row).")
    # A value column is no annotation of its own.
    assert r.design()["value_columns"] == ["condition"]
    assert r.annotation_names() == ["barcode"]
    with pytest.raises(marrowfin.Pod5Error, match="^Parse error: no annotation 'condition' in "):
        r.annotation("condition")


@pytest.mark.parametrize("text", [
    '[["k"],["v"],[]]',
    ' \t\n{"value_columns":["v"],"x":{"deep":[[[1,{"y":null}]]]},"rows":[],"key_columns":["k"]}\r\n',
])
def test_design_forms(pod5, text):
    sb.write_per_file(pod5.path, design=text)
    assert design_of(pod5) == {"key_columns": ["k"], "value_columns": ["v"], "rows": []}


@pytest.mark.parametrize("text", [
    '{"key_columns":["k"],"key_columns":["k"],"value_columns":["v"],"rows":[]}',
    '{"key_columns":["k"],"value_columns":["v"],"rows":[]} trailing',
    '\ufeff{"key_columns":["k"],"value_columns":["v"],"rows":[]}',
    '{"key_columns":["k"],"value_columns":["v"]}',
    '{"key_columns":["k"],"value_columns":[1],"rows":[]}',
    '[["k"],["v"]]',
    'not json',
    '{"key_columns":["k"],"value_columns":["v"],"rows":[]}\0garbage',
])
def test_design_text_refused(pod5, text):
    sb.write_per_file(pod5.path, design=text)
    invalid = re.escape(fault(pod5, "invalid design metadata in .p5s: "))
    with pytest.raises(marrowfin.Pod5Error, match="^" + invalid + ".+"):
        design_of(pod5)


@pytest.mark.parametrize("text,message", [
    ("not json", "unexpected character 'o' at line 1, column 2"),
    ('{"key_columns":["k"],"value_columns":["v"],"rows":[]}\0{', "unexpected byte 0x00 at line 1, column 54"),
    ('{"key_columns":["k"],"value_columns":["v"],"rows":[]}\n\n  x', "unexpected character 'x' at line 3, column 3"),
    ('{"key_columns":["k"],\r\n"value_columns":["\x01"]', "unexpected byte 0x01 at line 2, column 19"),
    ('{"key_columns":["k"],\n "value_columns":', "the JSON text ends early at line 2, column 18"),
    ('\ufeff{}', "unexpected byte order mark at line 1, column 1"),
    ("5", "the design must be an object or an array, not an integer"),
    ("[]", "the design array has 0 elements, not 3"),
    ('[["k"],["v"],[],[]]', "the design array has more than 3 elements"),
    ('{"key_columns":"k","value_columns":["v"],"rows":[]}', "`key_columns` must be an array, not a string"),
    ('{"key_columns":["k",1],"value_columns":["v"],"rows":[]}', "`key_columns` must hold only strings, not an integer"),
    ('{"key_columns":["k"],"value_columns":["v"],"rows":[["a",{}]]}',
     "each row of `rows` must hold only strings, not an object"),
    ('{"key_columns":["k"],"value_columns":["v"]}', "missing field `rows`"),
])
def test_design_text_errors_say_what_and_where(pod5, text, message):
    sb.write_per_file(pod5.path, design=text)
    with pytest.raises(marrowfin.Pod5Error) as e:
        design_of(pod5)
    assert str(e.value) == fault(pod5, "invalid design metadata in .p5s: " + message)


@pytest.mark.parametrize("design,message", [
    ({"key_columns": [], "value_columns": [], "rows": []}, "design has no key columns"),
    ({"key_columns": ["read_id"], "value_columns": ["v"], "rows": []}, "'read_id' is not a valid design column name"),
    ({"key_columns": ["k"], "value_columns": ["k"], "rows": []}, "duplicate design column 'k'"),
    ({"key_columns": ["k"], "value_columns": ["v"], "rows": [["a", "b"], ["c"]]}, "design row 2 has 1 cells, expected 2"),
    ({"key_columns": ["k", "l"], "value_columns": ["v"], "rows": [["bc01", "lane1", "x"], ["bc01", "lane1", "y"]]},
     'duplicate design key combination ["bc01", "lane1"]'),
])
def test_design_validation(pod5, design, message):
    sb.write_per_file(pod5.path, design=design)
    with pytest.raises(marrowfin.Pod5Error) as e:
        design_of(pod5)
    assert str(e.value) == fault(pod5, message)


def test_stale_sidecar_raises(pod5):
    sb.write_per_file(pod5.path, design=DESIGN, extra={"marrowfin:file_identifier": str(uuid.uuid4())})
    with pytest.raises(marrowfin.Pod5Error, match="does not match this POD5 file"):
        design_of(pod5)


def test_uuid_error_even_without_sidecar(tmp_path):
    built = pb.build_pod5(tmp_path / "x.pod5", [pb.ReadSpec()], file_identifier="nope")
    with pytest.raises(ValueError, match="^Invalid UUID"):
        marrowfin.Reader(str(built.path)).design()


def label_field(name, keys, dictionary, index=pa.int32(), value=pa.string()):
    arr = pa.DictionaryArray.from_arrays(pa.array(keys, index), pa.array(dictionary, value), safe=False)
    return (pa.field(name, arr.type), arr)


def with_columns(pod5, *columns, **meta):
    sb.write_per_file(pod5.path, extra_columns=list(columns), design=DESIGN, **meta)


N = 6
COLUMN_FAULTS = [
    ((pa.field("x", pa.int64()), pa.array(range(N), pa.int64())),
     r"\.p5s column 'x' is int64; expected a dictionary-encoded utf8 label column or a float32 score column$"),
    (label_field("lab", [0] * N, ["a"], index=pa.int16()), r"\.p5s annotation column 'lab' is not dictionary-encoded utf8$"),
    (label_field("lab", [0] * N, ["a"], value=pa.large_string()), r"\.p5s annotation column 'lab' values are not utf8$"),
    (label_field("lab", [0, 1, 2, 0, 0, 0], ["a", "b"]), r"dictionary key out of range in 'lab'$"),
    (label_field("lab", [0, -1, 0, 0, 0, 0], ["a"]), r"negative dictionary key in 'lab'$"),
    (label_field("lab", [None, 1, None, 0, 0, 0], ["a", ""]),
     r"empty label for read [0-9a-f-]{36} \(omit unassigned reads instead\)$"),
    (label_field("", [0] * N, ["a"]), r"'' is not a valid annotation name$"),
    ((pa.field("q", pa.float64()), pa.array([1.0] * N)),
     r"\.p5s column 'q' is double; expected a dictionary-encoded utf8 label column or a float32 score column$"),
    ((pa.field("q", pa.float32()), pa.array([1.0, None, float("nan"), 1, 1, 1], pa.float32())),
     r"NaN score for read [0-9a-f-]{36} in 'q' \(omit unscored reads instead\)$"),
]


# design() checks every column without building it; the lookups build them:
# both must refuse the same sidecars with the same messages.
LOADS = {"design": lambda r: r.design(), "lookup": lambda r: r.annotation_names()}


@pytest.mark.parametrize("load", list(LOADS))
@pytest.mark.parametrize("column,message", COLUMN_FAULTS, ids=range(len(COLUMN_FAULTS)))
def test_column_faults_fail_the_load(pod5, column, message, load):
    with_columns(pod5, column)
    with pytest.raises(marrowfin.Pod5Error) as e:
        LOADS[load](marrowfin.Reader(str(pod5.path)))
    assert re.search("^" + re.escape(fault(pod5, "")) + message, str(e.value)), str(e.value)


@pytest.mark.parametrize("load", list(LOADS))
def test_first_fault_in_file_order_wins(pod5, load):
    # A NaN score in the first batch and a key out of range in the second:
    # batch checks come first, column rules after the last batch.
    bad_key = label_field("lab", [0, 0, 0, 0, 0, 5], ["a"])
    nan = (pa.field("q", pa.float32()), pa.array([float("nan")] + [1.0] * (N - 1), pa.float32()))
    sb.write_per_file(pod5.path, extra_columns=[nan, bad_key], design=DESIGN, batches=[3, 3])
    with pytest.raises(marrowfin.Pod5Error, match="dictionary key out of range in 'lab'"):
        LOADS[load](marrowfin.Reader(str(pod5.path)))
    empty = label_field("lab", [0, 1, 0, 0, 0, 1], ["a", ""])
    sb.write_per_file(pod5.path, extra_columns=[nan, empty], design=DESIGN, batches=[3, 3])
    with pytest.raises(marrowfin.Pod5Error, match="empty label for read"):
        LOADS[load](marrowfin.Reader(str(pod5.path)))


@pytest.mark.parametrize("offsets,data", [([0, 2], b"\xff\xfe"), ([0, 3, 1], b"abc")], ids=["utf8", "offsets"])
def test_bad_label_text_is_corrupt(pod5, offsets, data):
    dictionary = pa.Array.from_buffers(pa.string(), len(offsets) - 1,
                                       [None, pa.py_buffer(np.array(offsets, np.int32).tobytes()), pa.py_buffer(data)])
    keys = pa.array([0] * N, pa.int32())
    arr = pa.DictionaryArray.from_arrays(keys, dictionary)
    with_columns(pod5, (pa.field("lab", arr.type), arr))
    with pytest.raises(marrowfin.Pod5Error, match="^" + re.escape(fault(pod5, "corrupt .p5s: "))):
        design_of(pod5)


@pytest.mark.parametrize("hidden", [b"secret", b""])
def test_a_null_dictionary_value_is_no_label(pod5, hidden):
    # The second value is marked null; its bytes are still in the data buffer.
    offsets = np.array([0, 4, 4 + len(hidden)], np.int32)
    dictionary = pa.Array.from_buffers(pa.string(), 2, [pa.py_buffer(bytes([0b01])), pa.py_buffer(offsets.tobytes()),
                                                        pa.py_buffer(b"bc01" + hidden)], null_count=1)
    keys = pa.array([0, 1, 1, None, 0, 1], pa.int32())
    arr = pa.DictionaryArray.from_arrays(keys, dictionary)
    with_columns(pod5, (pa.field("lab", arr.type), arr))
    table = pa.ipc.open_file(str(sb.sidecar_path(pod5.path))).read_all()
    want = {str(uuid.UUID(bytes=i)): v for i, v in zip(table["read_id"].to_pylist(), table["lab"].to_pylist())
            if v is not None}
    assert sorted(want.values()) == ["bc01", "bc01"]
    r = marrowfin.Reader(str(pod5.path))
    assert r.design() is not None
    assert r.annotation("lab") == want
    r.build_index()
    assert r.annotation("lab") == want


def test_null_cells_and_reserved_fields_are_skipped(pod5):
    with_columns(pod5, label_field("lab", [None] * N, ["unused"]),
                 (pa.field("member_idx", pa.string()), pa.array(["x"] * N)),
                 (pa.field("s", pa.float32()), pa.array([None] * N, pa.float32())))
    assert design_of(pod5)["key_columns"] == ["barcode"]


@pytest.fixture(scope="module")
def many_reads(tmp_path_factory):
    """A file of 65,536 reads, as many as the cells of the most labels a
    column may not have (a sidecar's index must describe every read)."""
    reads = [pb.ReadSpec(read_id=str(uuid.UUID(bytes=i)), signal=np.zeros(1, np.int16))
             for i in sb.random_ids(65536, seed=3)]
    return pb.build_pod5(tmp_path_factory.mktemp("many") / "a.pod5", reads)


@pytest.mark.parametrize("load", list(LOADS))
@pytest.mark.parametrize("count,ok", [(65535, True), (65536, False)])
def test_label_limit(many_reads, count, ok, load):
    entries = sorted(sb.index_of(many_reads.path))
    labels = [f"L{i:05d}" for i in range(count)]
    cells = [i % count for i in range(len(entries))]  # every label used, some twice
    cols = sb.index_columns(entries, sort=False)
    cols.append((pa.field("many", pa.dictionary(pa.int32(), pa.string())),
                 pa.DictionaryArray.from_arrays(pa.array(cells, pa.int32()), pa.array(labels))))
    sb.sidecar_path(many_reads.path).write_bytes(
        sb.sidecar_bytes(cols, sb.per_file_metadata(many_reads.path, design=DESIGN)))
    r = marrowfin.Reader(str(many_reads.path))
    if ok:
        assert LOADS[load](r) is not None
    else:
        with pytest.raises(marrowfin.Pod5Error) as e:
            LOADS[load](r)
        assert str(e.value) == fault(many_reads, "65536 distinct labels exceed the annotation limit of 65535")


def test_unused_dictionary_values_do_not_count(pod5):
    with_columns(pod5, label_field("lab", [0] * N, ["a"] + [f"x{i}" for i in range(70000)]))
    assert design_of(pod5) is not None


def test_narrow_read_ids_fail_the_full_load(pod5):
    cols = sb.index_columns(sb.index_of(pod5.path))
    cols[0] = ("read_id", pa.array([b"12345678"] * N, pa.binary(8)))
    sb.sidecar_path(pod5.path).write_bytes(sb.sidecar_bytes(cols, sb.per_file_metadata(pod5.path, design=DESIGN)))
    with pytest.raises(marrowfin.Pod5Error) as e:
        design_of(pod5)
    assert str(e.value) == (f"Parse error: {sb.sidecar_path(pod5.path)}: .p5s read_id column is not "
                            "FixedSizeBinary(16); it cannot be rebuilt in place: move it away and rebuild it "
                            "with `Reader.build_index()` (the labels and scores it holds would be lost)")


def test_many_columns_load_in_linear_time(pod5):
    # 40,000 score columns and a design of 80,000 key columns: a load that
    # matched each column against all the others took seconds per call.
    ids = ids_of(pod5)
    scores = pa.array([1.0] * len(ids), pa.float32())
    columns = [(pa.field(f"s{i:05d}", pa.float32()), scores) for i in reversed(range(40_000))]
    design = {"key_columns": [f"k{i}" for i in range(80_000)], "value_columns": ["v"], "rows": []}
    sb.write_per_file(pod5.path, extra_columns=columns, design=design, version="2")
    path = str(sb.sidecar_path(pod5.path))
    t = time.perf_counter()
    pa.ipc.open_file(path).read_all()
    t_arrow = time.perf_counter() - t
    r = marrowfin.Reader(str(pod5.path))
    t = time.perf_counter()
    assert len(r.design()["key_columns"]) == 80_000
    assert len(r.score_names()) == 40_000
    t_ours = time.perf_counter() - t
    # Linear, both take about as long as reading the file with pyarrow.
    assert t_ours < 10 * t_arrow + 2.0, (t_ours, t_arrow)
