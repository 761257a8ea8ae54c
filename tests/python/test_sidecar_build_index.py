"""Reader.build_index: the .p5s sidecar written beside a POD5 file."""
import errno
import json
import os
import stat
import uuid
import warnings

import numpy as np
import pyarrow as pa
import pytest

import marrowfin
from tools.fixtures import pod5_builder as pb
from tools.fixtures import sidecar_builder as sb

CHANGED = "changed while it was being updated \u2014 another process"


def make_reads(n, seed=0):
    rng = np.random.default_rng(seed)
    return [pb.ReadSpec(read_id=str(uuid.UUID(int=int(rng.integers(1, 2**62)) << 64 | i)), read_number=i,
                        signal=rng.integers(-500, 500, size=int(rng.integers(1, 200))).astype(np.int16))
            for i in range(n)]


@pytest.fixture
def pod5(tmp_path):
    # Signal batches of 2, 2, 2, 2, 1 rows; reads batches of 4 and 5.
    return pb.build_pod5(tmp_path / "a.pod5", make_reads(9), read_batch_size=[4, 5], signal_batch_size=2)


def ids_of(pod5):
    return [e[0] for e in sb.index_of(pod5.path)]


def text(read_id):
    return str(uuid.UUID(bytes=read_id))


def build(pod5):
    return marrowfin.Reader(str(pod5.path)).build_index()


def open_sidecar(pod5):
    return pa.ipc.open_file(str(sb.sidecar_path(pod5.path)))


def ipc_framing(data):
    """Per message of an IPC file: (type, metadata version, 64-aligned body
    and metadata), after checking the magic padded to 64 bytes."""
    assert data[:8] == b"ARROW1\0\0" and data[8:64] == bytes(56) and data[-6:] == b"ARROW1"
    reader = pa.ipc.MessageReader.open_stream(pa.py_buffer(data[64:]))
    out = []
    for message in reader:
        out.append((message.type, int(message.metadata_version) == int(pa.ipc.MetadataVersion.V5), message.body.size % 64 == 0,
                    (message.metadata.size + 8) % 64 == 0))
    return out


def test_without_sidecar_writes_the_index_and_batch_rows(pod5):
    assert build(pod5) == 9
    f = open_sidecar(pod5)
    schema = f.schema
    assert [(x.name, x.type, x.nullable) for x in schema] == [
        ("read_id", pa.binary(16), False), ("batch_idx", pa.uint32(), False), ("row_idx", pa.uint32(), False)]
    assert schema.field("read_id").metadata == {b"ARROW:extension:name": b"minknow.uuid"}
    assert schema.field("batch_idx").metadata is None
    meta = schema.metadata
    assert list(meta) == sorted(meta)
    data = pod5.read_bytes()
    assert meta == {
        b"marrowfin:file_identifier": pb.parse_footer(data)["file_identifier"].lower().encode(),
        b"marrowfin:p5s_version": b"1",
        b"marrowfin:pod5_size": str(len(data)).encode(),
        b"marrowfin:read_count": b"9",
        b"marrowfin:signal_batch_rows": b"4x2,1x1",
        b"marrowfin:source_name": b"a.pod5",
        b"marrowfin:writer": f"marrowfin-pod5 {marrowfin.__version__}".encode(),
    }
    assert f.num_record_batches == 1
    assert sorted(sb.index_of(pod5.path)) == list(zip(*[f.get_batch(0).column(i).to_pylist() for i in range(3)]))
    # The framing of the POD5 tables: V5 messages, everything on 64 bytes.
    framing = ipc_framing(sb.sidecar_path(pod5.path).read_bytes())
    assert [m[0] for m in framing] == ["schema", "record batch"]
    assert all(m[1] and m[2] and m[3] for m in framing)


def test_a_second_call_rewrites_an_equivalent_file_keeping_its_mode(pod5):
    build(pod5)
    path = sb.sidecar_path(pod5.path)
    first = path.read_bytes()
    os.chmod(path, 0o600)
    inode = path.stat().st_ino
    assert build(pod5) == 9
    assert path.read_bytes() == first
    assert path.stat().st_ino != inode and stat.S_IMODE(path.stat().st_mode) == 0o600
    assert [p.name for p in path.parent.iterdir() if p.name.startswith(".marfin-tmp-")] == []


def test_labels_scores_and_design_carried_over(pod5):
    ids = ids_of(pod5)
    gone = bytes(16)  # a read the file does not hold, the only one labelled "zz"
    entries = sb.index_of(pod5.path) + [(gone, 0, 0)]
    labels = {"barcode": {i: f"bc0{k % 3}" for k, i in enumerate(ids[:6])} | {gone: "zz"},
              "Species": {ids[0]: "E. coli"}}
    scores = {"q": {i: float(k) / 4 for k, i in enumerate(ids) if k % 2} | {gone: 9.0}}
    design = {"key_columns": ["barcode"], "value_columns": ["condition"], "rows": [["bc00", "x"], ["bc01", "y"]]}
    sb.write_per_file(pod5.path, labels=labels, scores=scores, entries=entries, design=design,
                      signal_batch_rows="1x1")
    # The row of the read the file lacks held cells, which go to no read.
    with pytest.warns(UserWarning, match=r"dropped the labels and scores of 1 index row that cannot be tied to "
                      r"one read of this file \(it names " + str(uuid.UUID(bytes=gone))):
        assert build(pod5) == 9

    f = open_sidecar(pod5)
    assert [(x.name, x.type, x.nullable) for x in f.schema][3:] == [
        ("Species", pa.dictionary(pa.int32(), pa.string()), True),
        ("barcode", pa.dictionary(pa.int32(), pa.string()), True), ("q", pa.float32(), True)]
    meta = f.schema.metadata
    assert meta[b"marrowfin:p5s_version"] == b"2" and meta[b"marrowfin:read_count"] == b"9"
    assert meta[b"marrowfin:signal_batch_rows"] == b"4x2,1x1"  # the file's own rows win
    assert json.loads(meta[b"marrowfin:design"]) == design
    batch = f.get_batch(0)
    assert batch.column("barcode").dictionary.to_pylist() == ["bc00", "bc01", "bc02", "zz"]
    assert batch.column("Species").dictionary.to_pylist() == ["E. coli"]
    assert f.num_record_batches == 1

    r = marrowfin.Reader(str(pod5.path))
    assert r.annotation("barcode") == {text(i): v for i, v in labels["barcode"].items() if i != gone}
    assert r.annotation("Species") == {text(ids[0]): "E. coli"}
    assert r.score("q") == {text(i): v for i, v in scores["q"].items() if i != gone}
    assert r.design()["rows"] == [{"barcode": "bc00", "condition": "x"}, {"barcode": "bc01", "condition": "y"}]


def test_old_batch_rows_kept_when_the_file_yields_none(tmp_path):
    bare = pb.build_pod5(tmp_path / "m.pod5", [pb.ReadSpec(read_id=str(uuid.uuid4()))])
    sb.write_per_file(bare.path, signal_batch_rows="3x100,1x37")
    build(bare)
    assert open_sidecar(bare).schema.metadata[b"marrowfin:signal_batch_rows"] == b"3x100,1x37"
    sb.sidecar_path(bare.path).unlink()
    build(bare)
    assert b"marrowfin:signal_batch_rows" not in open_sidecar(bare).schema.metadata


@pytest.mark.parametrize("extra", [
    {"marrowfin:file_identifier": str(uuid.uuid4())},
    {"marrowfin:pod5_size": "1"},
])
@pytest.mark.parametrize("damaged", [False, True])
def test_stale_sidecar_replaced_with_its_columns(pod5, extra, damaged):
    ids = ids_of(pod5)
    cols = [(pa.field("bad", pa.int64()), pa.array(range(len(ids)), pa.int64()))] if damaged else []
    sb.write_per_file(pod5.path, labels={"barcode": {ids[0]: "bc01"}}, extra_columns=cols, extra=extra)
    discarded = "discarding its label column 'barcode'" + (" and its column 'bad'$" if damaged else "$")
    with pytest.warns(UserWarning, match=discarded):
        assert build(pod5) == 9
    f = open_sidecar(pod5)
    assert f.schema.names == ["read_id", "batch_idx", "row_idx"]
    assert marrowfin.Reader(str(pod5.path)).annotation_names() == []


def stale_with(pod5, labels=(), scores=(), design=False):
    """A sidecar of another file beside `pod5`, with label and score columns
    of these names and a design."""
    first = ids_of(pod5)[0]
    return sb.write_per_file(pod5.path, labels={n: {first: "bc01"} for n in labels},
                             scores={n: {first: 0.5} for n in scores},
                             design={"key_columns": ["k"], "value_columns": ["v"], "rows": []} if design
                             else None,
                             extra={"marrowfin:file_identifier": str(uuid.uuid4())})


STALE = "does not match this POD5 file (stale or copied from another) (9 reads, written by marrowfin-pod5 0.33.0)"
# What a stale sidecar holds besides its index, and how it is named.
HELD = [
    ({}, None),
    ({"labels": ["barcode"]}, "its label column 'barcode'"),
    ({"scores": ["q", "p"]}, "its score columns 'p', 'q'"),
    ({"design": True}, "its design"),
    ({"labels": ["b", "a"], "scores": ["q"], "design": True},
     "its label columns 'a', 'b', its score column 'q' and its design"),
]


@pytest.mark.parametrize("held,named", HELD)
def test_a_stale_sidecar_says_what_a_rebuild_discards_and_how_to_keep_it(pod5, held, named):
    path = stale_with(pod5, **held)
    refusal = f"Parse error: {path} {STALE}; rebuild it with `Reader.build_index()`"
    if named:
        refusal += f", which discards {named}; move it away first to keep them"
    r = marrowfin.Reader(str(pod5.path))
    for call in (lambda: r.get_read(text(ids_of(pod5)[0])), r.annotation_names, r.design):
        with pytest.raises(marrowfin.Pod5Error) as e:
            call()
        assert str(e.value) == refusal
    # The advice holds: moved away first, the sidecar keeps all it held, and
    # the rebuild has nothing to discard.
    before = path.read_bytes()
    moved = path.with_name("kept.p5s")
    os.rename(path, moved)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert build(pod5) == 9
    assert moved.read_bytes() == before
    assert marrowfin.Reader(str(pod5.path)).get_read(text(ids_of(pod5)[0])).read_number == 0


@pytest.mark.parametrize("held,named", HELD)
def test_replacing_a_stale_sidecar_warns_of_what_it_discarded(pod5, held, named):
    path = stale_with(pod5, **held)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert build(pod5) == 9
    said = [(w.category, str(w.message), w.filename) for w in caught]
    assert said == ([] if named is None else [
        (UserWarning, f"{path} {STALE.replace('does not', 'did not')}; `Reader.build_index()` replaced it, "
                      f"discarding {named}", __file__)])
    assert open_sidecar(pod5).schema.names == ["read_id", "batch_idx", "row_idx"]


def test_a_warning_turned_into_an_error_reaches_the_caller_after_the_write(pod5):
    stale_with(pod5, labels=["barcode"])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="discarding its label column 'barcode'$"):
            build(pod5)
    # The warning told of a done deed: the fresh sidecar is in place.
    r = marrowfin.Reader(str(pod5.path))
    assert r.annotation_names() == [] and r.get_read(text(ids_of(pod5)[0])).read_number == 0


def unchanged_after_failing_build(pod5, exception, match):
    path = sb.sidecar_path(pod5.path)
    before = path.read_bytes(), path.stat().st_ino
    with pytest.raises(exception, match=match):
        build(pod5)
    assert (path.read_bytes(), path.stat().st_ino) == before
    assert [p.name for p in path.parent.iterdir() if p.name.startswith(".marfin-tmp-")] == []


def test_bound_sidecar_with_a_bad_label_column_is_left_alone(pod5):
    entries = sb.index_of(pod5.path)
    keys = pa.array([-1] + [None] * (len(entries) - 1), pa.int32())
    bad = pa.DictionaryArray.from_arrays(keys, pa.array(["a"]), safe=False)
    sb.write_per_file(pod5.path, extra_columns=[(pa.field("barcode", bad.type), bad)])
    unchanged_after_failing_build(pod5, marrowfin.Pod5Error, "negative dictionary key in 'barcode'")


@pytest.mark.parametrize("meta, match", [
    ({"extra": {"marrowfin:p5s_version": "3"}}, "version 3 unsupported"),
    ({"extra": {"marrowfin:members": "[]"}}, "is a collection sidecar"),
    # Messages of other faults that carry the stale phrase are still not stale.
    ({"extra": {"marrowfin:p5s_version": "does not match this POD5 file"}}, "unsupported"),
])
def test_other_faults_are_raised_not_taken_for_stale(pod5, meta, match):
    sb.write_per_file(pod5.path, **meta)
    unchanged_after_failing_build(pod5, marrowfin.Pod5Error, match)


def test_a_sidecar_path_naming_the_stale_phrase_is_not_stale(tmp_path):
    d = tmp_path / "does not match this POD5 file"
    d.mkdir()
    built = pb.build_pod5(d / "a.pod5", make_reads(3))
    sb.write_per_file(built.path, drop=["marrowfin:file_identifier"])
    unchanged_after_failing_build(built, marrowfin.Pod5Error, "has no valid file id")


def test_unreadable_status_is_an_os_error_and_nothing_is_written(pod5):
    path = sb.sidecar_path(pod5.path)
    path.symlink_to(path.name)  # a link to itself: ELOOP
    with pytest.raises(OSError) as e:
        build(pod5)
    assert e.value.errno == errno.ELOOP and e.value.filename == str(path)
    assert path.is_symlink()
    assert [p.name for p in path.parent.iterdir() if p.name.startswith(".marfin-tmp-")] == []


def test_empty_reads_table_and_invalid_file_identifier(tmp_path):
    empty = pb.build_pod5(tmp_path / "e.pod5", [], reads_batches=pb.reads_schema())
    assert build(empty) == 0
    f = open_sidecar(empty)
    assert f.num_record_batches == 1 and f.get_batch(0).num_rows == 0
    assert f.schema.metadata[b"marrowfin:read_count"] == b"0"
    bad = pb.build_pod5(tmp_path / "b.pod5", make_reads(2), file_identifier="not-a-uuid")
    with pytest.raises(ValueError):
        build(bad)
    assert not sb.sidecar_path(bad.path).exists()


def test_design_text_escapes(pod5):
    cell = "q\"b\\s/\x7f\x01\x1f\b\t\n\f\r é✓"
    design = {"key_columns": ["barcode"], "value_columns": ["v"], "rows": [["bc01", cell]]}
    sb.write_per_file(pod5.path, design=design)
    build(pod5)
    written = open_sidecar(pod5).schema.metadata[b"marrowfin:design"]
    assert written == json.dumps(design, separators=(",", ":"), ensure_ascii=False).encode()
    assert b"\\u0001\\u001f\\b\\t\\n\\f\\r" in written and b"/\x7f" in written


def test_the_written_index_is_what_new_readers_load(pod5):
    r = marrowfin.Reader(str(pod5.path))
    with r:
        pass
    assert r.index_resident
    build(pod5)
    assert not r.index_resident  # another sidecar lies at the path: its next lookup loads it
    assert r.get_read(pod5.reads[3].read_id).read_number == 3
    assert r.index_resident
    assert marrowfin.Reader(str(pod5.path)).get_read(pod5.reads[3].read_id).read_number == 3
    # Drop one row of the written file, keeping its schema: a new reader
    # refuses it, so it answers from the sidecar, not from a scan.
    f = open_sidecar(pod5)
    batch = f.get_batch(0)
    first = text(batch.column("read_id")[0].as_py())
    sb.sidecar_path(pod5.path).write_bytes(pb.ipc_file_bytes([batch.slice(1)], schema=f.schema))
    fresh = marrowfin.Reader(str(pod5.path))
    with pytest.raises(marrowfin.Pod5Error, match="holds 8 index rows but says it has 9 reads"):
        fresh.get_read(first)


def test_a_pod5_file_rewritten_after_build_index_sends_the_user_back_to_it(pod5):
    assert build(pod5) == 9
    # The same reads written again make a new file: another identifier.
    rewritten = pb.build_pod5(pod5.path, make_reads(9), read_batch_size=[4, 5], signal_batch_size=2)
    with pytest.raises(marrowfin.Pod5Error) as e:
        marrowfin.Reader(str(rewritten.path)).get_read(rewritten.reads[0].read_id)
    assert str(e.value).startswith(f"Parse error: {pod5.path}.p5s does not match this POD5 file (stale or copied")
    assert str(e.value).endswith("; rebuild it with `Reader.build_index()`")
    assert build(rewritten) == 9  # and following the advice mends it
    assert marrowfin.Reader(str(rewritten.path)).get_read(rewritten.reads[0].read_id).read_number == 0


def replace_by_rename(path, other):
    os.replace(other, path)


def write_over_in_place(path, other):
    with open(path, "r+b") as f:
        f.write(other.read_bytes())


def remove(path, other):
    os.remove(path)


@pytest.mark.parametrize("change", [replace_by_rename, write_over_in_place, remove])
def test_a_reader_whose_file_was_replaced_writes_no_sidecar_beside_it(pod5, tmp_path, change):
    stale = marrowfin.Reader(str(pod5.path))
    other = pb.build_pod5(tmp_path / "other.pod5", make_reads(12, seed=3), read_batch_size=5)
    change(pod5.path, other.path)
    sidecar = sb.sidecar_path(pod5.path)
    if pod5.path.exists():  # the new file's own sidecar, with labels that exist nowhere else
        sb.write_per_file(pod5.path, labels={"barcode": {i: "bc01" for i in ids_of(pod5)}})
    before = sidecar.read_bytes() if sidecar.exists() else None
    with pytest.raises(marrowfin.Pod5Error) as e:
        stale.build_index()
    assert str(e.value) == (f"Invalid state: {pod5.path} was replaced or changed since this reader opened it; "
                            "nothing was written beside it. Open the file again to work on what it holds now")
    assert (sidecar.read_bytes() if sidecar.exists() else None) == before
    assert not list(tmp_path.glob(".marfin-tmp-*"))
    if before is not None:
        assert len(marrowfin.Reader(str(pod5.path)).annotation("barcode")) == 12


def test_signature_docstring_and_member_order():
    m = marrowfin.Reader.build_index
    assert m.__text_signature__ == "($self)"
    assert m.__doc__ == ("Build and write the .p5s sidecar read index for fast UUID lookups.\n\n"
                         "Annotations already in the sidecar are preserved.\nReturns the number of reads indexed.")
    names = list(vars(marrowfin.Reader))
    assert names.index("byte_count") < names.index("build_index") < names.index("annotation_names")
