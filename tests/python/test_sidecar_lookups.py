"""Label and score lookups: per-file sidecar, collection sidecar, merged view."""
import os
import threading
import uuid

import numpy as np
import pyarrow as pa
import pytest

import marrowfin
from tools.fixtures import pod5_builder as pb
from tools.fixtures import sidecar_builder as sb


def make_pod5(path, n=6, seed=0):
    rng = np.random.default_rng(seed)
    reads = [pb.ReadSpec(read_id=str(uuid.UUID(int=int(rng.integers(1, 2**62)) << 64 | i)), read_number=i,
                         signal=rng.integers(-300, 300, size=200).astype(np.int16)) for i in range(n)]
    return pb.build_pod5(path, reads, read_batch_size=[2, n - 2], signal_batch_size=3)


@pytest.fixture
def run(tmp_path):
    d = tmp_path / "run1"
    d.mkdir()
    return d


@pytest.fixture
def pod5(run):
    return make_pod5(run / "x.pod5")


def ids(built):
    return [e[0] for e in sb.index_of(built.path)]


def text(i):
    return str(uuid.UUID(bytes=i))


def reader(built):
    return marrowfin.Reader(str(built.path))


def test_no_sidecar(pod5, run):
    r = reader(pod5)
    assert r.annotation_names() == [] and r.score_names() == []
    for call in (lambda: r.annotation(), lambda: r.score("x"), lambda: r.annotation("x")):
        with pytest.raises(marrowfin.Pod5Error) as e:
            call()
        assert str(e.value) == (f"Parse error: no sidecar at {pod5.path}.p5s or {run}.p5s; "
                                "labels, scores and designs are read from a .p5s sidecar beside the POD5 file")


def test_bare_file_name(pod5, run, monkeypatch):
    # A bare name lies in the current directory, as "./x.pod5" does: its
    # collection sidecar is the one beside that directory.
    monkeypatch.chdir(run)
    with pytest.raises(marrowfin.Pod5Error) as e:
        marrowfin.Reader("x.pod5").annotation()
    assert str(e.value) == (f"Parse error: no sidecar at {run}/x.pod5.p5s or {run}.p5s; "
                            "labels, scores and designs are read from a .p5s sidecar beside the POD5 file")
    sb.write_collection(run, [pod5.path], labels={"barcode": {i: "bc01" for i in ids(pod5)}})
    for name in ("x.pod5", "./x.pod5"):
        assert marrowfin.Reader(name).annotation_names() == ["barcode"]
        assert marrowfin.Reader(name).annotation("barcode") == {text(i): "bc01" for i in ids(pod5)}
    # A file named ".p5s" in the current directory is no collection of it.
    os.rename(str(run) + ".p5s", run / ".p5s")
    assert marrowfin.Reader("x.pod5").annotation_names() == []


def test_a_reader_keeps_the_directory_it_was_opened_in(tmp_path, monkeypatch):
    # As a file object does: a relative path is taken against the directory
    # current when the reader was made, for the file's sidecars too.
    run1, run2 = tmp_path / "run1", tmp_path / "run2"
    run1.mkdir()
    run2.mkdir()
    mine = make_pod5(run1 / "a.pod5", seed=1)
    sb.write_collection(run1, [mine.path], labels={"barcode": {i: "bc01" for i in ids(mine)}})
    monkeypatch.chdir(run1)
    r, fresh = marrowfin.Reader("a.pod5"), marrowfin.Reader("a.pod5")
    monkeypatch.chdir(run2)  # which holds no a.pod5
    assert r.path == "a.pod5" and repr(r) == "Reader('a.pod5', reads=6)"
    assert r.annotation_names() == ["barcode"] and not r.has_index
    assert r.annotation("barcode") == {text(i): "bc01" for i in ids(mine)}
    assert r.build_index() == 6
    assert r.has_index and (run1 / "a.pod5.p5s").is_file() and os.listdir(run2) == []

    # Another a.pod5, with its own sidecar, in the new working directory.
    theirs = make_pod5(run2 / "a.pod5", seed=2)
    assert marrowfin.Reader("a.pod5").build_index() == 6
    assert marrowfin.Reader("a.pod5").annotation_names() == []
    # A reader whose index is first needed now still reads its own sidecar.
    assert fresh.get_read(text(ids(mine)[0])).read_id == text(ids(mine)[0])
    assert fresh.design() is None
    assert fresh.annotation_names() == ["barcode"]
    assert r.has_index
    with pytest.raises(KeyError):
        fresh.get_reads([text(ids(theirs)[0])])


def test_names_lookups_and_contents(pod5):
    rid = ids(pod5)
    sb.write_per_file(pod5.path, labels={"b": {rid[0]: "x", rid[1]: "y"}, "a": {i: "z" for i in rid}},
                      scores={"q": {rid[2]: 0.1, rid[3]: -2.5}})
    r = reader(pod5)
    assert r.annotation_names() == ["a", "b"] and r.score_names() == ["q"]
    assert r.annotation("b") == {text(rid[0]): "x", text(rid[1]): "y"}
    assert r.score("q") == {text(rid[2]): 0.10000000149011612, text(rid[3]): -2.5}
    # Against pyarrow reading the same file.
    table = pa.ipc.open_file(str(pod5.path) + ".p5s").read_all().to_pydict()
    want = {text(i): v for i, v in zip(table["read_id"], table["a"]) if v is not None}
    assert r.annotation(name="a") == want
    desc = f"{pod5.path}.p5s"
    cases = [
        (lambda: r.annotation(), f"{desc} has multiple annotations (a, b); specify one by name"),
        (lambda: r.annotation("q"), f"no annotation 'q' in {desc} (available: a, b)"),
        (lambda: r.annotation("A"), f"no annotation 'A' in {desc} (available: a, b)"),
        (lambda: r.score("a"), f"'a' in {desc} is a label column, not a score column"),
        (lambda: r.score("Q"), f"no score column 'Q' in {desc} (available: q)"),
    ]
    for call, message in cases:
        with pytest.raises(marrowfin.Pod5Error) as e:
            call()
        assert str(e.value) == "Parse error: " + message


def test_single_and_no_annotation(pod5):
    rid = ids(pod5)
    sb.write_per_file(pod5.path, labels={"only": {rid[0]: "l"}})
    assert reader(pod5).annotation() == {text(rid[0]): "l"}
    sb.write_per_file(pod5.path)
    r = reader(pod5)
    with pytest.raises(marrowfin.Pod5Error, match=r"a\.pod5\.p5s has no annotations \(index only\)$|x\.pod5\.p5s has no annotations \(index only\)$"):
        r.annotation()
    with pytest.raises(marrowfin.Pod5Error, match=r"\(available: none\)$"):
        r.score("x")


def test_label_and_score_of_one_name_keeps_the_score(pod5):
    rid = ids(pod5)
    sb.write_per_file(pod5.path, labels={"q": {rid[0]: "l"}}, scores={"q": {rid[1]: 1.0}})
    r = reader(pod5)
    assert r.annotation_names() == [] and r.score_names() == ["q"]


def test_argument_conversion(pod5):
    r = reader(pod5)
    with pytest.raises(TypeError) as e:
        r.annotation(5)
    assert e.value.__notes__ == ["while processing 'name'"]
    with pytest.raises(TypeError):
        r.score()
    with pytest.raises(TypeError) as e:
        r.score(name=b"x")
    assert e.value.__notes__ == ["while processing 'name'"]


def test_collection_member_view_and_merge(pod5, run):
    other = make_pod5(run / "y.pod5", seed=1)
    rid, orid = ids(pod5), ids(other)
    sb.write_collection(run, [other.path, pod5.path],
                        labels={"barcode": {**{i: "bc01" for i in rid}, **{i: "bc09" for i in orid}},
                                "species": {i: "coll" for i in rid}},
                        scores={"s": {rid[0]: 0.5, orid[0]: 9.0}})
    r = reader(pod5)
    assert r.annotation_names() == ["barcode", "species"] and r.score_names() == ["s"]
    assert r.annotation("barcode") == {text(i): "bc01" for i in rid}
    assert r.score("s") == {text(rid[0]): 0.5}
    with pytest.raises(marrowfin.Pod5Error, match=rf"no score column 'x' in {run}\.p5s \(available: s\)$"):
        r.score("x")
    # A per-file sidecar wins its own names; the collection adds the rest.
    sb.write_per_file(pod5.path, labels={"species": {rid[1]: "own"}, "s": {rid[1]: "label"}})
    assert r.annotation_names() == ["barcode", "s", "species"] and r.score_names() == []
    assert r.annotation("species") == {text(rid[1]): "own"}
    with pytest.raises(marrowfin.Pod5Error, match=rf"no annotation 'x' in {pod5.path}\.p5s or {run}\.p5s "):
        r.annotation("x")


ROW_ORDERS = {
    "by read, lower member first": lambda i, m: (i, m),
    "by read, higher member first": lambda i, m: (i, -m),
    "by member, higher first": lambda i, m: (-m, i),
}


@pytest.mark.parametrize("subset_first", [False, True], ids=["full is member 0", "subset is member 0"])
@pytest.mark.parametrize("order", list(ROW_ORDERS))
def test_collection_values_of_a_read_come_from_its_own_member(pod5, run, order, subset_first):
    # A subset copy of the file lists its first four reads a second time.
    full, subset = pod5, make_pod5(run / "subset.pod5", n=4)
    rid = ids(full)
    assert ids(subset) == rid[:4]
    files, (f, s) = ([subset, full], (1, 0)) if subset_first else ([full, subset], (0, 1))
    # Each member's row carries its own values; the full file's row of the
    # first read has none.
    labels = {**{(f, i): "full" for i in rid[1:]}, **{(s, i): "subset" for i in rid[:4]}}
    scores = {**{(f, i): 1.0 for i in rid[1:]}, **{(s, i): 2.0 for i in rid[:4]}}
    sb.write_collection(run, [x.path for x in files], labels={"lab": labels}, scores={"q": scores},
                        row_order=ROW_ORDERS[order])
    # Each read belongs to the lowest member listing it, and takes its values
    # from that member's row alone.
    if subset_first:
        want = [(full, rid[4:], "full", 1.0), (subset, rid[:4], "subset", 2.0)]
    else:
        want = [(full, rid[1:], "full", 1.0), (subset, [], "subset", 2.0)]
    for built, owned, label, score in want:
        r = reader(built)
        assert r.annotation("lab") == r.annotation() == {text(i): label for i in owned}
        assert r.score("q") == {text(i): score for i in owned}
        assert r.annotation_names() == ["lab"] and r.score_names() == ["q"]


@pytest.mark.parametrize("batches", [None, [3, 0, 7]])
def test_collection_cells_of_own_member_beside_null_dictionary_values(pod5, run, batches):
    full, subset = pod5, make_pod5(run / "subset.pod5", n=4)
    rid = ids(full)
    where = {(m, i): (b, r) for m, f in enumerate([full, subset]) for i, b, r in sb.index_of(f.path)}
    rows = sorted(where, key=lambda k: (k[1], -k[0]))  # the subset copy's row of a read first
    cols = sb.index_columns([(i, *where[m, i]) for m, i in rows], sort=False, member=[m for m, _ in rows])
    # The full file's row of its third read points at a null dictionary value
    # (no label), that of its fourth has no score.
    keys = [1 if (m, i) == (0, rid[2]) else 2 * m for m, i in rows]
    lab = pa.DictionaryArray.from_arrays(pa.array(keys, pa.int32()), pa.array(["full", None, "subset"]))
    q = pa.array([None if (m, i) == (0, rid[3]) else 1.0 + m for m, i in rows], pa.float32())
    cols += [(pa.field("lab", lab.type), lab), (pa.field("q", pa.float32()), q)]
    meta = {"marrowfin:p5s_version": "3",
            "marrowfin:members": sb.members_json([sb.member_of(full.path), sb.member_of(subset.path)])}
    open(str(run) + ".p5s", "wb").write(sb.sidecar_bytes(cols, meta, batches=batches))
    r = reader(full)
    assert r.annotation("lab") == {text(i): "full" for i in rid if i != rid[2]}
    assert r.score("q") == {text(i): 1.0 for i in rid if i != rid[3]}
    assert reader(subset).annotation("lab") == {} and reader(subset).score("q") == {}


def test_stale_per_file_beside_valid_collection_raises(pod5, run):
    sb.write_collection(run, [pod5.path], labels={"barcode": {i: "bc" for i in ids(pod5)}})
    sb.write_per_file(pod5.path, extra={"marrowfin:file_identifier": str(uuid.uuid4())})
    r = reader(pod5)
    for call in (r.annotation_names, r.score_names, r.annotation, lambda: r.score("s")):
        with pytest.raises(marrowfin.Pod5Error, match="does not match this POD5 file"):
            call()


def members(pod5, **change):
    m = sb.member_of(pod5.path)
    m.update(change)
    return m


BROKEN_COLLECTIONS = {
    "version 2": dict(version="2"),
    "no members": dict(extra_meta={"marrowfin:members": None}),
    "bad file id": lambda p: dict(members=[members(p, file_id="nope")]),
    "repeated field": lambda p: dict(members='[{"name":"x","name":"y","file_id":"%s","size":%d,"reads":6}]'
                                     % (members(p)["file_id"], p.size)),
    "missing field": lambda p: dict(members='[{"name":"x","file_id":"%s","size":%d}]' % (members(p)["file_id"], p.size)),
    "negative size": lambda p: dict(members='[["x","%s",-%d,6]]' % (members(p)["file_id"], p.size)),
    "minus zero": lambda p: dict(members='[["x","%s",%d,-0]]' % (members(p)["file_id"], p.size)),
    "float size": lambda p: dict(members='[["x","%s",%d.0,6]]' % (members(p)["file_id"], p.size)),
    "huge size": lambda p: dict(members='[["x","%s",18446744073709551616,6]]' % members(p)["file_id"]),
    "trailing text": lambda p: dict(members=sb.members_json([members(p)]) + " x"),
    "text after a NUL": lambda p: dict(members=sb.members_json([members(p)]) + "\0x"),
    "other size": lambda p: dict(members=[members(p, size=p.size + 1)]),
}


@pytest.mark.parametrize("name", list(BROKEN_COLLECTIONS))
def test_unusable_collection_is_ignored(pod5, run, name):
    kw = BROKEN_COLLECTIONS[name]
    kw = kw(pod5) if callable(kw) else kw
    rid = ids(pod5)
    sb.write_collection(run, [pod5.path], labels={"barcode": {i: "bc" for i in rid}}, **kw)
    r = reader(pod5)
    assert r.annotation_names() == []
    with pytest.raises(marrowfin.Pod5Error, match="no sidecar at"):
        r.annotation()
    sb.write_per_file(pod5.path, labels={"species": {rid[0]: "a"}})
    assert r.annotation_names() == ["species"]


@pytest.mark.parametrize("form", [
    lambda m: sb.members_json([m]),
    lambda m: '[["%s","%s",%d,%d]]' % (m["name"], m["file_id"], m["size"], m["reads"]),
    lambda m: '[{"extra":{"nested":[1,[2]]},"reads":%d,"size":%d,"file_id":"%s","name":"%s","x":null}]'
              % (m["reads"], m["size"], m["file_id"].upper(), m["name"]),
])
def test_member_table_forms(pod5, run, form):
    sb.write_collection(run, [pod5.path], labels={"barcode": {i: "bc" for i in ids(pod5)}},
                        members=form(sb.member_of(pod5.path)))
    assert reader(pod5).annotation_names() == ["barcode"]


def test_member_rules(pod5, run):
    other = make_pod5(run / "y.pod5", seed=1)
    rid = ids(pod5)
    m = [sb.member_of(other.path), sb.member_of(pod5.path), sb.member_of(pod5.path, name="again")]
    # Rows: every read of pod5 under member 1, its first read also under
    # member 0 (so member 0 owns it), its second also under a member beyond
    # the table (the only row of that read with a label), plus a row of
    # another read with a member beyond the table.
    entries = [(i, 1, 0, k) for k, i in enumerate(rid)] + [(rid[0], 0, 0, 0), (rid[1], 7, 0, 1),
                                                            (b"\xff" * 16, 7, 0, 0)]
    entries.sort(key=lambda e: (e[0], e[1]))
    cols = sb.index_columns([(i, b, r) for i, _, b, r in entries], sort=False, member=[e[1] for e in entries])
    labels = [None if e[:2] == (rid[1], 1) else "L%d" % k for k, e in enumerate(entries)]
    cols.append((pa.field("lab", pa.dictionary(pa.int32(), pa.string())), sb.label_array(labels)))
    meta = {"marrowfin:p5s_version": "3", "marrowfin:members": sb.members_json(m)}
    pathlib_target = str(run) + ".p5s"
    open(pathlib_target, "wb").write(sb.sidecar_bytes(cols, meta))
    got = reader(pod5).annotation("lab")
    assert text(rid[0]) not in got and text(rid[1]) not in got and len(got) == len(rid) - 2


def test_collection_column_fault_ignores_collection(pod5, run):
    rid = ids(pod5)
    rows = sorted((i, 0, b, r) for i, b, r in sb.index_of(pod5.path))
    cols = sb.index_columns([(i, b, r) for i, _, b, r in rows], sort=False, member=[0] * len(rows))
    bad = pa.DictionaryArray.from_arrays(pa.array([5] * len(rows), pa.int32()), pa.array(["a"]), safe=False)
    cols.append((pa.field("lab", bad.type), bad))
    meta = {"marrowfin:p5s_version": "3", "marrowfin:members": sb.members_json([sb.member_of(pod5.path)])}
    open(str(run) + ".p5s", "wb").write(sb.sidecar_bytes(cols, meta))
    assert reader(pod5).annotation_names() == []


def test_annotation_beside_signal_reads(pod5):
    rid = ids(pod5)
    sb.write_per_file(pod5.path, labels={"a": {i: "x" for i in rid}})
    r = reader(pod5)
    reads = list(r)
    want = [r.get_signal(x).tolist() for x in reads]
    errors, got = [], []

    def lookups():
        try:
            for _ in range(20):
                got.append(len(r.annotation("a")))
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    t = threading.Thread(target=lookups)
    t.start()
    for _ in range(20):
        assert [r.get_signal(x).tolist() for x in reads] == want
    t.join()
    assert not errors and got == [len(rid)] * 20


@pytest.mark.parametrize("batches", [1, [0, 3, 0, 3]])
def test_columns_across_batches(pod5, batches):
    rid = ids(pod5)
    labels = {i: "ab"[k % 2] for k, i in enumerate(rid) if k != 2}
    scores = {i: float(k) for k, i in enumerate(rid) if k != 4}
    sb.write_per_file(pod5.path, labels={"lab": labels}, scores={"s": scores}, batches=batches)
    r = reader(pod5)
    assert r.annotation("lab") == {text(i): v for i, v in labels.items()}
    assert r.score("s") == {text(i): v for i, v in scores.items()}


def test_label_dictionary_growing_by_deltas(pod5):
    rid = sorted(ids(pod5))
    entries = sorted(sb.index_of(pod5.path))
    cols = sb.index_columns(entries, sort=False)
    fields = [f for f, _ in cols] + [pa.field("lab", pa.dictionary(pa.int32(), pa.string()))]
    schema = pa.schema(fields, metadata=sb.per_file_metadata(pod5.path))
    first = pa.DictionaryArray.from_arrays(pa.array([0, 1, 0], pa.int32()), pa.array(["a", "b"]))
    second = pa.DictionaryArray.from_arrays(pa.array([2, None, 3], pa.int32()), pa.array(["a", "b", "c", "d"]))
    batches = [pa.RecordBatch.from_arrays([a.slice(s, 3) for _, a in cols] + [lab], schema=schema)
               for s, lab in ((0, first), (3, second))]
    sink = pa.BufferOutputStream()
    with pa.ipc.new_file(sink, schema, options=pa.ipc.IpcWriteOptions(emit_dictionary_deltas=True)) as w:
        for b in batches:
            w.write_batch(b)
    sb.sidecar_path(pod5.path).write_bytes(sink.getvalue().to_pybytes())
    want = dict(zip([text(i) for i in rid], ["a", "b", "a", "c", None, "d"]))
    assert reader(pod5).annotation("lab") == {k: v for k, v in want.items() if v is not None}
