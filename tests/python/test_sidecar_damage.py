"""Damaged per-file sidecars: every call that reads one names it and says
what to do, no read of the file goes missing through it, and build_index
mends what it can while keeping the labels."""
import dataclasses
import os
import re
import subprocess
import sys
import textwrap
import uuid
import warnings

import numpy as np
import pyarrow as pa
import pytest

import marrowfin
import sidecar_cells_model as cells_model
from tools.fixtures import bam_builder as bb
from tools.fixtures import pod5_builder as pb
from tools.fixtures import sidecar_builder as sb

REBUILD = r"; rebuild it with `Reader\.build_index\(\)`$"
MOVE_AWAY = (r"; it cannot be rebuilt in place: move it away and rebuild it with `Reader\.build_index\(\)` "
             r"\(the labels and scores it holds would be lost\)$")
VICTIM = 4  # the row, in id order, whose stored id is damaged


def make_reads(n, seed=0):
    rng = np.random.default_rng(seed)
    return [pb.ReadSpec(read_id=str(uuid.UUID(bytes=bytes(rng.integers(0, 256, 16, dtype=np.uint8)))),
                        read_number=k, signal=rng.integers(-500, 500, size=50).astype(np.int16))
            for k in range(n)]


@pytest.fixture
def pod5(tmp_path):
    return pb.build_pod5(tmp_path / "a.pod5", make_reads(9), read_batch_size=[4, 5], signal_batch_size=2)


def text(read_id):
    return str(uuid.UUID(bytes=read_id))


def true_rows(pod5):
    return sorted(sb.index_of(pod5.path))


def cells(pod5):
    """Every read's label and score, as the sidecar holds them."""
    ids = [e[0] for e in true_rows(pod5)]
    return {i: f"bc{k % 3}" for k, i in enumerate(ids)}, {i: k / 4 for k, i in enumerate(ids)}


def labelled_columns(pod5, stored_ids=lambda ids: ids):
    """The index, a label and a score column of every read; `stored_ids`
    damages the read ids as stored, leaving every other cell of their rows."""
    rows = true_rows(pod5)
    labels, scores = cells(pod5)
    ids = [e[0] for e in rows]
    cols = sb.index_columns(rows, sort=False)
    cols[0] = (cols[0][0], sb.id_array(stored_ids(list(ids))))
    cols.append((pa.field("barcode", pa.dictionary(pa.int32(), pa.string())),
                 sb.label_array([labels[i] for i in ids])))
    cols.append((pa.field("q", pa.float32()), pa.array([scores[i] for i in ids], pa.float32())))
    return cols


def write(pod5, cols, compression=None, **meta):
    meta.setdefault("version", "2")
    meta.setdefault("read_count", 9)
    fields = [f if isinstance(f, pa.Field) else pa.field(f, a.type) for f, a in cols]
    schema = pa.schema(fields, metadata=sb.per_file_metadata(pod5.path, **meta))
    batch = pa.RecordBatch.from_arrays([a for _, a in cols], schema=schema)
    data = pb.ipc_file_bytes([batch], compression=compression)
    sb.sidecar_path(pod5.path).write_bytes(data)
    return data


def copied_neighbour(ids):
    ids[VICTIM] = ids[VICTIM - 1]
    return ids


def flipped(byte, bit, order_kept):
    def damage(ids):
        b = bytearray(ids[VICTIM])
        b[byte] ^= 1 << bit
        ids[VICTIM] = bytes(b)
        assert (ids[VICTIM - 1] < ids[VICTIM] < ids[VICTIM + 1]) == order_kept
        return ids
    return damage


# A damaged id: the real read's row names another id (a neighbour's, or one
# the file lacks), so lookups of the real read miss.
ID_DAMAGES = {
    "duplicate id": copied_neighbour,
    "bit flip keeping order": flipped(15, 0, True),
    "bit flip breaking order": flipped(0, 7, False),
}
PLACES = r" places read \S+ at batch \d row \d, which holds read {}"


def without(name):
    return lambda cols: [c for c in cols if c[0].name != name]


def cast(name, type_):
    return lambda cols: [(pa.field(name, type_), a.cast(type_)) if f.name == name else (f, a) for f, a in cols]


def narrow_ids(cols):
    return [(pa.field("read_id", pa.binary(8)), pa.array([b"12345678"] * 9, pa.binary(8)))] + cols[1:]


def unreadable_batch(pod5):
    data = bytearray(write(pod5, labelled_columns(pod5), compression="zstd"))
    at = data.find(b"\x28\xb5\x2f\xfd")  # the first compressed buffer's frame
    data[at:at + 4] = b"zzzz"
    sb.sidecar_path(pod5.path).write_bytes(bytes(data))


# (damage, what the message says after the sidecar's path, whether
# build_index mends it)
STRUCTURAL = {
    "no batch_idx": (lambda p: write(p, without("batch_idx")(labelled_columns(p))),
                     r": \.p5s index column 'batch_idx' is missing" + REBUILD, True),
    "no row_idx": (lambda p: write(p, without("row_idx")(labelled_columns(p))),
                   r": \.p5s index column 'row_idx' is missing" + REBUILD, True),
    "int64 batch_idx": (lambda p: write(p, cast("batch_idx", pa.int64())(labelled_columns(p))),
                        r": \.p5s column 'batch_idx' is not u32" + REBUILD, True),
    "row count off": (lambda p: write(p, labelled_columns(p), read_count=8),
                      r" holds 9 index rows but says it has 8 reads: it is damaged" + REBUILD, True),
    "version 3": (lambda p: write(p, labelled_columns(p), version="3"),
                  r": \.p5s version 3 unsupported \(this library reads 1 and 2\)" + MOVE_AWAY, False),
    "unreadable batch": (unreadable_batch, r": corrupt \.p5s: IOError: .+" + MOVE_AWAY, False),
    "narrow read ids": (lambda p: write(p, narrow_ids(labelled_columns(p))),
                        r": \.p5s read_id column is not FixedSizeBinary\(16\)" + MOVE_AWAY, False),
    "no read_id": (lambda p: write(p, without("read_id")(labelled_columns(p))),
                   r": \.p5s index column 'read_id' is missing" + MOVE_AWAY, False),
    "not an IPC file": (lambda p: sb.sidecar_path(p.path).write_bytes(b"P5I1 legacy index" * 10),
                        r" is not a readable \.p5s sidecar \(legacy \.p5i or corrupt\?\): .+; move it away and "
                        r"rebuild it with `Reader\.build_index\(\)` \(the labels and scores it holds would be lost\)$",
                        False),
}


def damage_cases():
    for name, damage in ID_DAMAGES.items():
        yield pytest.param(lambda p, d=damage: write(p, labelled_columns(p, d)), PLACES, True, id=name)
    for name, case in STRUCTURAL.items():
        yield pytest.param(*case, id=name)


@pytest.mark.parametrize("damage,says,mended", list(damage_cases()))
def test_damaged_sidecar_named_by_every_call_and_mended_or_refused(pod5, damage, says, mended):
    damage(pod5)
    path = sb.sidecar_path(pod5.path)
    before = path.read_bytes()
    victim = text(true_rows(pod5)[VICTIM][0])
    whole = "^Parse error: " + re.escape(str(path)) + says.format(victim)
    r = marrowfin.Reader(str(pod5.path))
    for call in (lambda: r.get_read(victim), r.annotation_names) + (() if mended else (r.build_index,)):
        with pytest.raises(marrowfin.Pod5Error) as e:
            call()
        assert re.search(whole, str(e.value)), str(e.value)
    if mended:
        assert r.build_index() == 9
        # Every read is found again, and every label and score is its
        # read's, the damaged row's included.
        labels, scores = cells(pod5)
        fresh = marrowfin.Reader(str(pod5.path))
        assert fresh.get_read(victim).read_number == [x.read_id for x in pod5.reads].index(victim)
        assert len(fresh.reads(selection=[x.read_id for x in pod5.reads])) == 9
        assert fresh.annotation("barcode") == {text(i): v for i, v in labels.items()}
        assert fresh.score("q") == {text(i): v for i, v in scores.items()}
        with pytest.raises(ValueError, match="^Read not found"):
            fresh.get_read(str(uuid.uuid4()))
    else:
        assert path.read_bytes() == before and not list(path.parent.glob(".marfin-tmp-*"))
        # The advice works, and loses what it says it loses.
        os.rename(path, str(path) + ".old")
        assert marrowfin.Reader(str(pod5.path)).build_index() == 9
        fresh = marrowfin.Reader(str(pod5.path))
        assert fresh.get_read(victim).read_id == victim and fresh.annotation_names() == []


@pytest.mark.parametrize("damage", list(ID_DAMAGES.values()), ids=list(ID_DAMAGES))
def test_a_sidecar_damaged_after_a_whole_load_is_refused_by_the_next(pod5, damage):
    # The reader keeps what it learnt of its reads table from the first
    # load; the sidecar is still checked afresh each time.
    write(pod5, labelled_columns(pod5))
    r = marrowfin.Reader(str(pod5.path))
    assert r.design() is None and r.annotation_names() == ["barcode"]
    write(pod5, labelled_columns(pod5, damage))
    victim = text(true_rows(pod5)[VICTIM][0])
    refusal = re.escape(str(sb.sidecar_path(pod5.path))) + PLACES.format(victim) + REBUILD
    for call in (r.design, r.annotation_names, lambda: r.annotation("barcode")):
        with pytest.raises(marrowfin.Pod5Error, match=refusal):
            call()


@pytest.mark.parametrize("damage", list(ID_DAMAGES.values()), ids=list(ID_DAMAGES))
def test_a_damaged_id_makes_no_read_vanish(pod5, damage):
    write(pod5, labelled_columns(pod5, damage))
    victim = text(true_rows(pod5)[VICTIM][0])
    refusal = re.escape(str(sb.sidecar_path(pod5.path))) + PLACES.format(victim) + REBUILD
    r = marrowfin.Reader(str(pod5.path))
    loads = damage is not copied_neighbour  # a repeated id is refused at load, the others at a miss
    if loads:
        # A read the index still places right is read as before.
        other = text(true_rows(pod5)[VICTIM + 2][0])
        assert r.get_read(other).read_id == other
    for call in (lambda: r.reads(selection=[victim], missing_ok=True),
                 lambda: r.to_dict(selection=[victim], missing_ok=True),
                 lambda: r.get_read(victim)):
        with pytest.raises(marrowfin.Pod5Error, match="^Parse error: " + refusal):
            call()
    with marrowfin.DatasetReader([str(pod5.path)]) as ds:
        with pytest.raises(marrowfin.Pod5Error, match=refusal):
            ds.reads(selection=[victim], missing_ok=True)
        if loads:  # a record made by hand is routed through the resident index
            with pytest.raises(marrowfin.Pod5Error, match=refusal):
                ds.get_signal(marrowfin.ReadData(str(uuid.uuid4())))


@pytest.mark.parametrize("damage", list(ID_DAMAGES.values()), ids=list(ID_DAMAGES))
def test_anchored_reads_do_not_lose_a_read_to_a_damaged_id(tmp_path, damage):
    ids = sorted(x.read_id for x in make_reads(9))
    bam = bb.write_bam(tmp_path / "reads.bam", [bb.anchorable(name=i) for i in ids])
    fasta = bb.write_fasta(tmp_path / "ref.fa")
    ar = marrowfin.AnchoredReads(str(bam), str(fasta), [0], 0, bb.MOTIF_OFFSET, orientation="time")
    built = pb.build_pod5(tmp_path / "a.pod5",
                          [pb.ReadSpec(read_id=i, signal=np.zeros(100, np.int16)) for i in ids])
    write(built, labelled_columns(built, damage))
    with pytest.raises(ValueError, match=re.escape(str(sb.sidecar_path(built.path))) + " places read " + r".*"
                       + REBUILD):
        ar.index_pod5([str(built.path)])
    assert marrowfin.Reader(str(built.path)).build_index() == 9
    assert ar.index_pod5([str(built.path)]) == 9


@dataclasses.dataclass
class Row:
    """One row of a sidecar as written: the read id, place and cells it
    holds, the read whose row it was (None: an extra row), and whether a
    rebuild must drop its cells and say so."""
    id: bytes
    batch: int
    row: int
    label: str | None
    score: float | None
    owner: int | None = None
    lost: bool = False


READS = 30
ABSENT = [bytes([0xAB] * 15 + [k]) for k in range(3)]  # read ids the file lacks


def own_label(k):
    return f"L{k:02d}"


def own_score(k):
    return k + 0.5


def flip(read_id):
    return read_id[:15] + bytes([read_id[15] ^ 1])


def run_of_reads(tmp_path):
    built = pb.build_pod5(tmp_path / "w.pod5", make_reads(READS, seed=7), read_batch_size=[12, 18])
    return built, [Row(i, b, r, own_label(k), own_score(k), k) for k, (i, b, r) in enumerate(true_rows(built))]


def sidecar_of(rows, places):
    """The columns of `rows`, their places as `places` says: "u32" as
    written, "int64 row_idx" or "no batch_idx" (no place can be used)."""
    cols = [(pa.field("read_id", pa.binary(16)), sb.id_array([r.id for r in rows]))]
    if places != "no batch_idx":
        cols.append((pa.field("batch_idx", pa.uint32()), pa.array([r.batch for r in rows], pa.uint32())))
    row_type = pa.int64() if places == "int64 row_idx" else pa.uint32()
    cols.append((pa.field("row_idx", row_type), pa.array([r.row for r in rows], row_type)))
    cols.append((pa.field("barcode", pa.dictionary(pa.int32(), pa.string())), sb.label_array([r.label for r in rows])))
    cols.append((pa.field("q", pa.float32()), pa.array([r.score for r in rows], pa.float32())))
    return cols


# Damages of a sidecar whose row k holds read k's id, place and cells (reads
# in id order). Each changes the rows, marks those whose cells must be
# dropped, and returns the reads left without cells; every other read keeps
# the cells of its own row.
def swapped(what, same_cells=False):
    def damage(rows):
        x, y = rows[3], rows[7]
        if what == "ids":
            x.id, y.id = y.id, x.id
        else:
            (x.batch, x.row), (y.batch, y.row) = (y.batch, y.row), (x.batch, x.row)
        if same_cells:  # each row claims both reads: the same cells settle neither
            y.label, y.score = x.label, x.score
        x.lost = y.lost = True
        return {3, 7}
    return damage


def claiming_two_reads(copies):
    """Read 3's only row names it but gives read 7's place, and read 7 has no
    row: the row claims both reads, and so does each identical copy of it
    (a duplicated row), so none of them gives its cells to either."""
    def damage(rows):
        x = rows[3]
        x.batch, x.row, x.lost = rows[7].batch, rows[7].row, True
        del rows[7]
        for _ in range(copies - 1):
            rows.insert(4, dataclasses.replace(x, owner=None))
        return {3, 7}
    return damage


def rotated(step):
    def damage(rows):
        run = rows[5:25]
        ids = [r.id for r in run]
        for r, i in zip(run, ids[step:] + ids[:step]):
            r.id, r.lost = i, True
        return set(range(5, 25))
    return damage


def neighbours_id_copied(by, neighbour_lost):
    def damage(rows):
        rows[4].id = rows[4 + by].id
        if not neighbour_lost:  # the read at its place takes its cells
            return set()
        rows[4].lost = True
        del rows[4 + by]
        return {4, 4 + by}
    return damage


def two_rows_at_one_place(extra_first):
    def damage(rows):
        own = rows[4]
        own.id, own.lost = flip(own.id), True
        rows.insert(4 if extra_first else 5, Row(ABSENT[0], own.batch, own.row, "X", None, lost=True))
        return {4}
    return damage


def copied_over_neighbour(first, cells_too):
    """Row 4's index (with `cells_too`, the whole row) copied over row 5's,
    or with `first` row 5's over row 4's, so that the copy comes first."""
    def damage(rows):
        src, dst = (5, 4) if first else (4, 5)
        if cells_too:  # the two rows hold the same cells: its read keeps them
            rows[dst] = dataclasses.replace(rows[src])
            return {dst}
        rows[dst].id, rows[dst].batch, rows[dst].row = rows[src].id, rows[src].batch, rows[src].row
        rows[src].lost = rows[dst].lost = True
        return {4, 5}
    return damage


def flipped_id(past_the_table=False, usable=True):
    def damage(rows):
        rows[4].id = flip(rows[4].id)
        if past_the_table:
            rows[4].batch = 9
        if usable and not past_the_table:  # its place gives its cells back
            return set()
        rows[4].lost = True
        return {4}
    return damage


def flipped_beside_two_traded_places(rows):
    # A flipped id at its own place gets its cells back; the two rows trading
    # places claim both of their reads.
    rows[1].id = flip(rows[1].id)
    swapped("places")(rows)  # rows 3 and 7
    return {3, 7}


def absent_reads(rows):
    rows.insert(3, Row(ABSENT[0], rows[2].batch, rows[2].row, "X", 1.0, lost=True))  # a read's own place
    rows.append(Row(ABSENT[1], 9, 0, None, 2.0, lost=True))  # past the table, a score only
    rows.append(Row(ABSENT[2], 0, 0, None, None))  # no cell: nothing to lose
    return set()


def intact(rows):
    return set()


# (damage, places) by name.
DAMAGES = {
    "swapped ids": (swapped("ids"), "u32"),
    "swapped places": (swapped("places"), "u32"),
    "swapped ids, same cells": (swapped("ids", same_cells=True), "u32"),
    "a row claiming two reads": (claiming_two_reads(1), "u32"),
    "a row claiming two reads, twice": (claiming_two_reads(2), "u32"),
    "a row claiming two reads, three times": (claiming_two_reads(3), "u32"),
    "ids rotated by one over 20 rows": (rotated(1), "u32"),
    "ids rotated back by one over 20 rows": (rotated(-1), "u32"),
    "next id copied, next row lost": (neighbours_id_copied(1, True), "u32"),
    "previous id copied, previous row lost": (neighbours_id_copied(-1, True), "u32"),
    "flipped id and an extra row at one place": (two_rows_at_one_place(False), "u32"),
    "an extra row and a flipped id at one place": (two_rows_at_one_place(True), "u32"),
    "index copied over the next row": (copied_over_neighbour(False, False), "u32"),
    "index copied over the previous row": (copied_over_neighbour(True, False), "u32"),
    "whole row copied over the next row": (copied_over_neighbour(False, True), "u32"),
    "whole row copied over the previous row": (copied_over_neighbour(True, True), "u32"),
    "flipped id, int64 row_idx": (flipped_id(usable=False), "int64 row_idx"),
    "flipped id, no batch_idx": (flipped_id(usable=False), "no batch_idx"),
    "flipped id, batch_idx past the table": (flipped_id(past_the_table=True), "u32"),
    "flipped id beside two rows trading places": (flipped_beside_two_traded_places, "u32"),
    "rows naming reads the file lacks": (absent_reads, "u32"),
    # What a rebuild mends.
    "flipped id at a usable place": (flipped_id(), "u32"),
    "intact ids, int64 row_idx": (intact, "int64 row_idx"),
    "intact ids, no batch_idx": (intact, "no batch_idx"),
    "next id copied at a usable place": (neighbours_id_copied(1, False), "u32"),
    "previous id copied at a usable place": (neighbours_id_copied(-1, False), "u32"),
}


def listed(ids):
    """Ids as the warning lists them: the first five, then how many more."""
    shown = [text(i) for i in ids[:5]]
    more = f" and {len(ids) - 5} more" if len(ids) > 5 else ""
    return (", ".join(shown[:-1]) + " and " + shown[-1] if len(shown) > 1 and not more
            else ", ".join(shown) + more)


@pytest.mark.parametrize("damage,places", list(DAMAGES.values()), ids=list(DAMAGES))
def test_a_rebuilt_read_keeps_its_own_cells_or_none_and_every_drop_is_told(tmp_path, damage, places):
    built, rows = run_of_reads(tmp_path)
    ids = [r.id for r in rows]
    gone = damage(rows)
    path = sb.sidecar_path(built.path)
    path.write_bytes(sb.sidecar_bytes(sidecar_of(rows, places), sb.per_file_metadata(
        built.path, version="2", read_count=len(rows)), batches=7))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert marrowfin.Reader(str(built.path)).build_index() == READS
    lost = [r for r in rows if r.lost]
    named = list(dict.fromkeys(r.id for r in lost))
    one = len(lost) == 1
    told = [] if not lost else [dropped_warning(path, (
        f"{len(lost)} index {'row' if one else 'rows'} that cannot be tied to one read of this file "
        f"({'it names' if one else 'they name'} {listed(named)})"))]
    assert [(w.category, str(w.message)) for w in caught] == [(UserWarning, t) for t in told]
    kept = {r.owner: r for r in rows if r.owner is not None and r.owner not in gone}
    assert len(kept) == READS - len(gone)
    fresh = marrowfin.Reader(str(built.path))
    assert fresh.annotation("barcode") == {text(ids[k]): r.label for k, r in kept.items()}
    assert fresh.score("q") == {text(ids[k]): r.score for k, r in kept.items()}


def copied_next(ids):
    ids[VICTIM] = ids[VICTIM + 1]
    return ids


def place_past_the_table(cols):
    batch = [9 if k == VICTIM else b for k, b in enumerate(cols[1][1].to_pylist())]
    return [cols[0], (cols[1][0], pa.array(batch, pa.uint32()))] + cols[2:]


NULL_TEXT = object()  # a label key naming a null dictionary value: no label


def victim_cells(label, score):
    """The victim's row holding no label (None or NULL_TEXT) and the score
    `score` (None: no score) in place of its cells."""
    def change(cols):
        def cells_of(field, a):
            if field.name == "q":
                return pa.array([score if k == VICTIM else v for k, v in enumerate(a.to_pylist())], pa.float32())
            if field.name != "barcode":
                return a
            texts = a.dictionary.to_pylist() + ([None] if label is NULL_TEXT else [])
            keys = [(len(texts) - 1 if label is NULL_TEXT else None) if k == VICTIM else v
                    for k, v in enumerate(a.indices.to_pylist())]
            return pa.DictionaryArray.from_arrays(pa.array(keys, pa.int32()), pa.array(texts, pa.string()))
        return [(f, cells_of(f, a)) for f, a in cols]
    return change


def victim_id_flipped(cols):
    ids = cols[0][1].to_pylist()
    ids[VICTIM] = flip(ids[VICTIM])
    return [(cols[0][0], sb.id_array(ids))] + cols[1:]


def then(*changes):
    def change(cols):
        for c in changes:
            cols = c(cols)
        return cols
    return change


ONE_DROPPED = "1 index row that cannot be tied to one read of this file (it names {})"
TWO_DROPPED = "2 index rows that cannot be tied to one read of this file (they name {})"
FLIPPED_DROPPED = "1 index row that cannot be tied to one read of this file (it names {flipped})"

# The victim's row carries a copy of the next read's id, so that it comes
# first of the two rows naming that read; (damage of the places, the reads
# left without cells, what the warning of the cells dropped says of the rows
# and the id they name, the next read's or the victim's flipped one: None for
# no warning).
NEXT_ID_COPIED = {
    # Its place holds the victim, whom no row names: the cells go back to it.
    "at a usable place": (lambda cols: cols, (), None),
    # Its place is not in the file: its cells go to nobody, the next read's
    # own row keeps the next read's.
    "placed past the table": (place_past_the_table, (VICTIM,), ONE_DROPPED),
    # No place can be used: neither row can be told from the other.
    "int64 row_idx": (cast("row_idx", pa.int64()), (VICTIM, VICTIM + 1), TWO_DROPPED),
    # A row that holds no cell loses nothing, however its label is absent;
    # one cell is enough to be told.
    "placed past the table, no cells": (then(place_past_the_table, victim_cells(None, None)), (VICTIM,), None),
    "placed past the table, a null label text": (then(place_past_the_table, victim_cells(NULL_TEXT, None)),
                                                 (VICTIM,), None),
    "placed past the table, a score only": (then(place_past_the_table, victim_cells(None, 0.5)), (VICTIM,),
                                            ONE_DROPPED),
    # Its id, damaged further, names a read the file lacks: its cells go to
    # no read.
    "naming a read the file lacks": (then(victim_id_flipped, cast("row_idx", pa.int64())), (VICTIM,),
                                     FLIPPED_DROPPED),
}


def dropped_warning(path, rows_and_ids):
    return (f"{path}: `Reader.build_index()` dropped the labels and scores of {rows_and_ids}; "
            "a copy of the sidecar moved away before the rebuild keeps them")


@pytest.mark.parametrize("places,dropped,told", list(NEXT_ID_COPIED.values()), ids=list(NEXT_ID_COPIED))
def test_a_rebuilt_read_never_gets_the_cells_of_another_row(pod5, places, dropped, told):
    write(pod5, places(labelled_columns(pod5, copied_next)))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert marrowfin.Reader(str(pod5.path)).build_index() == 9
    next_id = true_rows(pod5)[VICTIM + 1][0]
    named = told and told.format(text(next_id), flipped=text(flip(next_id)))
    said = [(w.category, str(w.message), w.filename) for w in caught]
    assert said == ([] if told is None else
                    [(UserWarning, dropped_warning(sb.sidecar_path(pod5.path), named), __file__)])
    labels, scores = cells(pod5)
    gone = {true_rows(pod5)[k][0] for k in dropped}
    fresh = marrowfin.Reader(str(pod5.path))
    assert fresh.annotation("barcode") == {text(i): v for i, v in labels.items() if i not in gone}
    assert fresh.score("q") == {text(i): v for i, v in scores.items() if i not in gone}


def test_the_warning_of_dropped_cells_names_the_first_five_ids(tmp_path):
    # Rows 2k and 2k + 1 both carry the id of read 2k + 1, and no place can
    # be used: no row can be told, and seven ids are named.
    reads = make_reads(14)
    built = pb.build_pod5(tmp_path / "a.pod5", reads, read_batch_size=[6, 8])
    paired = labelled_columns(built, lambda ids: [ids[k | 1] for k in range(14)])
    before = write(built, cast("row_idx", pa.int64())(paired), read_count=14)
    named = ", ".join(text(i) for i, _, _ in true_rows(built)[1:10:2])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning) as e:
            marrowfin.Reader(str(built.path)).build_index()
    assert str(e.value) == dropped_warning(
        sb.sidecar_path(built.path),
        f"14 index rows that cannot be tied to one read of this file (they name {named} and 2 more)")
    # Raised once the new sidecar was in place: it describes the file, and
    # holds no cell of any read.
    assert sb.sidecar_path(built.path).read_bytes() != before
    fresh = marrowfin.Reader(str(built.path))
    assert [fresh.get_read(x.read_id).read_number for x in reads] == list(range(14))
    assert fresh.annotation("barcode") == {} and fresh.score("q") == {}


def test_a_file_holding_an_id_twice_keeps_its_sidecar(tmp_path):
    reads = make_reads(6)
    reads[3] = pb.ReadSpec(read_id=reads[2].read_id, read_number=3, signal=np.zeros(5, np.int16))
    built = pb.build_pod5(tmp_path / "d.pod5", reads, read_batch_size=[3, 3])
    assert marrowfin.Reader(str(built.path)).build_index() == 6
    r = marrowfin.Reader(str(built.path))
    assert r.get_read(reads[2].read_id).read_number == 3  # the last occurrence, as a scan finds it
    with pytest.raises(ValueError, match="^Read not found"):
        r.get_read(str(uuid.uuid4()))
    assert r.annotation_names() == []


def twice_file(tmp_path):
    """Six reads in batches of 3; the read at batch 1 row 0 bears the id of
    the one at batch 0 row 2. Returns the file and its rows in storage order."""
    reads = make_reads(6)
    reads[3] = pb.ReadSpec(read_id=reads[2].read_id, read_number=3, signal=np.zeros(5, np.int16))
    built = pb.build_pod5(tmp_path / "d.pod5", reads, read_batch_size=[3, 3])
    return built, sb.index_of(built.path)


def written_cells(pod5_path):
    """(batch, row) -> (label, score) of every row of the sidecar as written."""
    table = pa.ipc.open_file(str(sb.sidecar_path(pod5_path))).read_all()
    return {(b, r): (label, score) for b, r, label, score in zip(
        table["batch_idx"].to_pylist(), table["row_idx"].to_pylist(), table["barcode"].to_pylist(),
        table["q"].to_pylist())}


# The cells of the two rows of the id held twice: (label, score) at batch 0
# row 2, then at batch 1 row 0; None for no cell, and a row left out of the
# sidecar altogether when its pair is "missing".
TWICE = {
    "same cells": (("bc2", 0.5), ("bc2", 0.5)),
    "another label and score": (("bc2", 0.5), ("other", 1.5)),
    "second without cells": (("bc2", 0.5), (None, None)),
    "first without cells": ((None, None), ("other", 1.5)),
    "a label on one, a score on the other": (("bc2", None), (None, 1.5)),
    "first row missing": ("missing", ("other", 1.5)),
    "second row missing": (("bc2", 0.5), "missing"),
}


@pytest.mark.parametrize("order", ["sorted", "storage order"])
@pytest.mark.parametrize("first,second", list(TWICE.values()), ids=list(TWICE))
def test_each_row_of_an_id_held_twice_keeps_its_own_cells_through_an_intact_index(tmp_path, first, second, order):
    # Every row at its own place: the index is intact, each row keeps what it
    # holds, nothing is told, and lookups serve what they served before.
    built, rows = twice_file(tmp_path)
    held = {(b, r): ("bc%d" % k, k / 4) for k, (_, b, r) in enumerate(rows)}
    held[(0, 2)], held[(1, 0)] = first, second
    kept = [row for row in rows if held[row[1:]] != "missing"]
    if order == "sorted":
        kept.sort(key=lambda e: e[0])
    cols = sb.index_columns(kept, sort=False) + [
        (pa.field("barcode", pa.dictionary(pa.int32(), pa.string())),
         sb.label_array([held[e[1:]][0] for e in kept])),
        (pa.field("q", pa.float32()), pa.array([held[e[1:]][1] for e in kept], pa.float32()))]
    sb.sidecar_path(built.path).write_bytes(
        sb.sidecar_bytes(cols, sb.per_file_metadata(built.path, version="2", read_count=len(kept))))
    served = None
    if len(kept) == 6:  # a sidecar short of a row serves no lookup
        before = marrowfin.Reader(str(built.path))
        served = (before.annotation("barcode"), before.score("q"))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert marrowfin.Reader(str(built.path)).build_index() == 6
    assert [str(w.message) for w in caught] == []
    expected = {place: (None, None) if cell == "missing" else cell for place, cell in held.items()}
    assert written_cells(built.path) == expected
    after = marrowfin.Reader(str(built.path))
    if served is not None:
        assert (after.annotation("barcode"), after.score("q")) == served
    # A second rebuild keeps them as they are.
    assert after.build_index() == 6
    assert written_cells(built.path) == expected


# The label of the second row of the id held twice.
TWICE_DAMAGED = {"same cells": "bc2", "another label": "other", "no label": None}


@pytest.mark.parametrize("second_label", list(TWICE_DAMAGED.values()), ids=list(TWICE_DAMAGED))
def test_each_copy_of_an_id_held_twice_keeps_its_row_in_a_damaged_index(tmp_path, second_label):
    # Elsewhere two rows trade places, so the claim rule decides. Each row of
    # the id held twice agrees with its own place, the only row there: it is
    # that copy's alone, and keeps its cells; only the two rows trading
    # places are told.
    built, rows = twice_file(tmp_path)
    labels = ["bc0", "bc1", "bc2", second_label, "bc4", "bc5"]
    stored = [(rows[0][0],) + rows[1][1:], (rows[1][0],) + rows[0][1:]] + rows[2:]
    cols = sb.index_columns(stored, sort=False) + [
        (pa.field("barcode", pa.dictionary(pa.int32(), pa.string())), sb.label_array(labels))]
    path = sb.sidecar_path(built.path)
    path.write_bytes(sb.sidecar_bytes(cols, sb.per_file_metadata(built.path, read_count=6)))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert marrowfin.Reader(str(built.path)).build_index() == 6
    assert [str(w.message) for w in caught] == [dropped_warning(
        path, f"2 index rows that cannot be tied to one read of this file "
              f"(they name {text(rows[0][0])} and {text(rows[1][0])})")]
    table = pa.ipc.open_file(str(path)).read_all()
    written = dict(zip(zip(table["batch_idx"].to_pylist(), table["row_idx"].to_pylist()),
                       table["barcode"].to_pylist()))
    assert written == {(b, r): None if k < 2 else labels[k] for k, (_, b, r) in enumerate(rows)}
    # The lookups serve the last copy's row.
    served = {text(i): labels[k] for k, (i, _, _) in enumerate(rows) if k >= 2}
    assert marrowfin.Reader(str(built.path)).annotation("barcode") == {
        i: v for i, v in served.items() if v is not None}


def held_file(tmp_path, copies):
    """Seven reads in batches of 3, 3 and 1, the read at batch 0 row 2 being
    the first of `copies` reads that bear one id: the read at batch 1 row 0
    is the second, the one at batch 2 row 0 the third. Returns the file, its
    rows in storage order and the places of the copies."""
    reads = make_reads(7)
    places = [(0, 2), (1, 0), (2, 0)][:copies]
    for k in (3, 6)[:copies - 1]:
        reads[k] = pb.ReadSpec(read_id=reads[2].read_id, read_number=k, signal=np.zeros(5, np.int16))
    (tmp_path / "d").mkdir()
    built = pb.build_pod5(tmp_path / "d" / "held.pod5", reads, read_batch_size=[3, 3, 1])
    return built, sb.index_of(built.path), places


def held_case(tmp_path, held):
    """held_file whose copies' rows hold the cells `held` and every other row
    its own: the file, its rows, the copies' places, the id and the cells by
    place."""
    built, rows, places = held_file(tmp_path, len(held))
    cells = {(b, r): (f"bc{k}", k / 4) for k, (_, b, r) in enumerate(rows)}
    cells.update(zip(places, held))
    return built, rows, places, text(rows[2][0]), cells


# The cells (label, score) of the copies' rows in storage order; None for no
# cell. Lookups give those of the last copy's row, or none.
HELD = {
    "the earlier row labelled, the later scored": [("first", None), (None, 2.5)],
    "both rows labelled and scored": [("first", 0.5), ("second", 1.5)],
    "the later row without cells": [("first", 0.5), (None, None)],
    "three rows, the last scored": [("first", 0.5), ("second", None), (None, 3.5)],
    "three rows, all labelled and scored": [("first", 0.5), ("second", 1.5), ("third", 2.5)],
}
# How a sidecar lists its rows: each takes the rows in storage order.
LISTINGS = {
    "storage order": lambda rows: rows,
    "by id, storage order within an id": lambda rows: sorted(rows, key=lambda e: e[0]),
    "by id, later copies first": lambda rows: sorted(rows, key=lambda e: (e[0], -e[1], -e[2])),
    "reversed": lambda rows: rows[::-1],
}


def held_columns(listed, cells):
    return sb.index_columns(listed, sort=False) + [
        (pa.field("barcode", pa.dictionary(pa.int32(), pa.string())), sb.label_array([cells[e[1:]][0] for e in listed])),
        (pa.field("q", pa.float32()), pa.array([cells[e[1:]][1] for e in listed], pa.float32()))]


def expected_cells(rows, cells, twice, label, score):
    """The lookups' dicts: every read its own cells, `twice` the last copy's."""
    held = [(text(i), cells[(b, w)]) for i, b, w in rows if text(i) != twice] + [(twice, (label, score))]
    return ({i: c[0] for i, c in held if c[0] is not None}, {i: c[1] for i, c in held if c[1] is not None})


def served_by(r, twice, rows, places, cells, label, score):
    """What `r` serves of the id `twice`: the last copy's record and cells;
    every other read its own cells, and iteration every copy."""
    last = rows.index((rows[2][0],) + places[-1])  # its read number
    assert r.get_read(twice).read_number == last
    assert [x.read_number for x in r.reads(selection=[twice, text(rows[0][0])])] == [0, last]
    assert [x.read_number for x in r.get_reads([twice])] == [last]
    assert r.to_dict(selection=[twice])["read_number"] == [last]
    assert (r.annotation("barcode"), r.score("q")) == expected_cells(rows, cells, twice, label, score)
    assert r.read_ids().count(twice) == len(places)
    assert [x.read_number for x in r if x.read_id == twice] == [rows.index((rows[2][0],) + p) for p in places]


@pytest.mark.parametrize("listing", list(LISTINGS))
@pytest.mark.parametrize("held", list(HELD.values()), ids=list(HELD))
def test_every_lookup_of_an_id_held_more_than_once_serves_its_last_copy(tmp_path, held, listing):
    built, rows, places, twice, cells = held_case(tmp_path, held)
    sb.sidecar_path(built.path).write_bytes(sb.sidecar_bytes(
        held_columns(LISTINGS[listing](rows), cells),
        sb.per_file_metadata(built.path, version="2", read_count=7), batches=3))
    last = rows.index((rows[2][0],) + places[-1])
    label, score = held[-1]
    with marrowfin.Reader(str(built.path)) as entered:  # the index made resident at once
        for r in (marrowfin.Reader(str(built.path)), entered):
            served_by(r, twice, rows, places, cells, label, score)
    dataset = marrowfin.DatasetReader(str(built.path.parent))
    assert [x.read_number for x in dataset.reads(selection=[twice])] == [last]
    # A rebuild keeps every row's cells, and the lookups serve the same.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert marrowfin.Reader(str(built.path)).build_index() == 7
    after = marrowfin.Reader(str(built.path))
    assert (after.get_read(twice).read_number, after.annotation("barcode").get(twice),
            after.score("q").get(twice)) == (last, label, score)
    # Without a sidecar the scan serves the same copy.
    sb.sidecar_path(built.path).unlink()
    assert marrowfin.Reader(str(built.path)).get_read(twice).read_number == last


@pytest.mark.parametrize("listing", list(LISTINGS))
@pytest.mark.parametrize("held", list(HELD.values()), ids=list(HELD))
def test_a_collection_gives_an_id_held_more_than_once_the_cells_of_its_last_copy(tmp_path, held, listing):
    built, rows, places, twice, cells = held_case(tmp_path, held)
    listed = LISTINGS[listing](rows)
    cols = held_columns(listed, cells)
    cols.insert(1, (pa.field("member_idx", pa.uint32()), pa.array([0] * len(listed), pa.uint32())))
    meta = {"marrowfin:p5s_version": "3", "marrowfin:members": sb.members_json([sb.member_of(built.path)])}
    (tmp_path / "d.p5s").write_bytes(sb.sidecar_bytes(cols, meta, batches=3))
    r = marrowfin.Reader(str(built.path))
    label, score = held[-1]
    assert (r.annotation("barcode"), r.score("q")) == expected_cells(rows, cells, twice, label, score)


# Which copies a collection lists (their places) of the id held `copies`
# times at (0, 2), (1, 0) and (2, 0): the lookups give the id the cells of
# the row at its last copy's place, none where the collection lists no row
# there.
LISTED_COPIES = {
    "the first copy only": (2, [(0, 2)]),
    "both copies": (2, [(0, 2), (1, 0)]),
    "the last copy only": (2, [(1, 0)]),
    "the middle copy of three only": (3, [(1, 0)]),
    "all copies but the last of three": (3, [(0, 2), (1, 0)]),
    "the first and last copies of three": (3, [(0, 2), (2, 0)]),
}


@pytest.mark.parametrize("own_sidecar", [False, True], ids=["no own sidecar", "an own sidecar"])
@pytest.mark.parametrize("copies,listed", list(LISTED_COPIES.values()), ids=list(LISTED_COPIES))
def test_a_collection_gives_an_id_held_more_than_once_the_row_at_its_last_copy(tmp_path, copies, listed,
                                                                              own_sidecar):
    built, rows, places, twice, _ = held_case(tmp_path, [None] * copies)
    held = rows[2][0]
    # Every other read listed once, the first of them at a place that is not
    # its own: a read held once keeps its row's cells wherever it is placed.
    others = [(i, b, r) for i, b, r in rows if i != held]
    entries = [(others[0][0], 7, 7)] + others[1:] + [(held, b, r) for b, r in listed]
    cells = {e: (f"L{e[1]}{e[2]}", e[1] + e[2] / 10) for e in entries}
    cols = sb.index_columns(entries, sort=False) + [
        (pa.field("barcode", pa.dictionary(pa.int32(), pa.string())), sb.label_array([cells[e][0] for e in entries])),
        (pa.field("q", pa.float32()), pa.array([cells[e][1] for e in entries], pa.float32()))]
    cols.insert(1, (pa.field("member_idx", pa.uint32()), pa.array([0] * len(entries), pa.uint32())))
    meta = {"marrowfin:p5s_version": "3", "marrowfin:members": sb.members_json([sb.member_of(built.path)])}
    (tmp_path / "d.p5s").write_bytes(sb.sidecar_bytes(cols, meta, batches=2))
    if own_sidecar:  # the file's own index, without the collection's columns
        assert marrowfin.Reader(str(built.path)).build_index() == 7
    served = {text(e[0]): cells[e] for e in entries if e[0] != held}
    if places[-1] in listed:
        served[twice] = cells[(held,) + places[-1]]
    r = marrowfin.Reader(str(built.path))
    assert r.get_read(twice).read_number == rows.index((held,) + places[-1])
    assert r.annotation("barcode") == {i: c[0] for i, c in served.items()}
    assert r.score("q") == pytest.approx({i: c[1] for i, c in served.items()})


def issue_file(tmp_path):
    """Read X at rows 0 and 2 of one batch, reads A and B once; the rows of a
    sidecar describing it, labelled and scored, in storage order."""
    reads = make_reads(3)
    x, a, b = (s.read_id for s in reads)
    specs = [pb.ReadSpec(read_id=i, read_number=k, signal=np.zeros(5, np.int16)) for k, i in enumerate([x, a, x, b])]
    built = pb.build_pod5(tmp_path / "x.pod5", specs, read_batch_size=4)
    rows = [Row(i, bt, r, label, score)
            for (i, bt, r), label, score in zip(sb.index_of(built.path), ["x-first", "a", "x-last", "b"],
                                                [0.5, 1.5, 2.5, 3.5])]
    return built, rows


def a_row_dropped(rows):
    del rows[1]
    return {(0, 1): (None, None)}


def a_id_flipped(rows):
    rows[1].id = flip(rows[1].id)
    return {}  # its place gives its cells back


@pytest.mark.parametrize("damage", [a_row_dropped, a_id_flipped], ids=["A's row dropped", "A's id flipped"])
def test_a_damaged_row_leaves_each_copy_of_an_id_held_twice_its_own_cells(tmp_path, damage):
    built, rows = issue_file(tmp_path)
    own = {(r.batch, r.row): (r.label, r.score) for r in rows}
    own.update(damage(rows))
    path = sb.sidecar_path(built.path)
    path.write_bytes(sb.sidecar_bytes(sidecar_of(rows, "u32"), sb.per_file_metadata(
        built.path, version="2", read_count=len(rows))))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert marrowfin.Reader(str(built.path)).build_index() == 4
    assert [str(w.message) for w in caught] == []
    assert written_cells(built.path) == own
    r = marrowfin.Reader(str(built.path))
    x = text(rows[0].id)
    assert r.get_read(x).read_number == 2
    assert (r.annotation("barcode")[x], r.score("q")[x]) == ("x-last", 2.5)


# Damages of a sidecar describing held_file, each row holding its own cells.
# Each changes the rows and returns the places whose cells change (None for
# none) and how many rows are told.
def held_row(rows, place):
    return next(r for r in rows if (r.batch, r.row) == place)


def other_id_flipped(rows, places):
    held_row(rows, (0, 0)).id = flip(held_row(rows, (0, 0)).id)
    return {}, 0


def others_trading(what):
    def damage(rows, places):
        x, y = held_row(rows, (0, 0)), held_row(rows, (0, 1))
        if what == "ids":
            x.id, y.id = y.id, x.id
        else:
            (x.batch, x.row), (y.batch, y.row) = (y.batch, y.row), (x.batch, x.row)
        return {(0, 0): None, (0, 1): None}, 2
    return damage


def absent_read_at_another_place(rows, places):
    rows.append(Row(ABSENT[0], 0, 0, "X", None))
    return {}, 1


def other_row_doubled(rows, places):
    rows.insert(0, Row(held_row(rows, (0, 0)).id, 0, 0, "dup", None))
    return {(0, 0): None}, 2


def copy_row_dropped_beside_flipped_id(which):
    def damage(rows, places):
        other_id_flipped(rows, places)
        rows.remove(held_row(rows, places[which]))
        return {places[which]: None}, 0
    return damage


def copy_id_flipped(which):
    def damage(rows, places):
        row = held_row(rows, places[which])
        row.id = flip(row.id)
        return {places[which]: None}, 1
    return damage


def copy_row_doubled(rows, places):
    rows.append(dataclasses.replace(held_row(rows, places[-1])))
    return {}, 0


def every_copy_flipped_same_cells(rows, places):
    first = held_row(rows, places[0])
    for p in places:
        row = held_row(rows, p)
        row.id, row.label, row.score = flip(row.id), first.label, first.score
    return {p: (first.label, first.score) for p in places}, 0


def copy_claiming_two_reads(rows, places):
    # The held id's only row gives the place of a read without a row.
    for p in places[1:]:
        rows.remove(held_row(rows, p))
    rows.remove(held_row(rows, (0, 0)))
    moved = held_row(rows, places[0])
    moved.batch, moved.row = 0, 0
    return {(0, 0): None, **{p: None for p in places}}, 1


HELD_DAMAGES = {
    "another read's id flipped": other_id_flipped,
    "two other reads trading ids": others_trading("ids"),
    "two other reads trading places": others_trading("places"),
    "a read the file lacks at another read's place": absent_read_at_another_place,
    "another read's row doubled, other cells": other_row_doubled,
    "the first copy's row dropped beside a flipped id": copy_row_dropped_beside_flipped_id(0),
    "the last copy's row dropped beside a flipped id": copy_row_dropped_beside_flipped_id(-1),
    "the last copy's id flipped": copy_id_flipped(-1),
    "the first copy's id flipped": copy_id_flipped(0),
    "the last copy's row doubled": copy_row_doubled,
    "every copy's id flipped, the same cells": every_copy_flipped_same_cells,
    "a copy claiming two reads": copy_claiming_two_reads,
}


@pytest.mark.parametrize("copies", [2, 3], ids=["held twice", "held three times"])
@pytest.mark.parametrize("damage", list(HELD_DAMAGES.values()), ids=list(HELD_DAMAGES))
def test_an_intact_copy_keeps_its_cells_whatever_other_rows_lack(tmp_path, damage, copies):
    built, places_rows, places = held_file(tmp_path, copies)
    rows = [Row(i, b, r, f"L{b}{r}", b + r / 10) for i, b, r in places_rows]
    changed, told = damage(rows, places)
    expected = {(b, r): (f"L{b}{r}", pytest.approx(b + r / 10)) for _, b, r in places_rows}
    expected.update({p: (None, None) if c is None else (c[0], pytest.approx(c[1])) for p, c in changed.items()})
    path = sb.sidecar_path(built.path)
    path.write_bytes(sb.sidecar_bytes(sidecar_of(rows, "u32"), sb.per_file_metadata(
        built.path, version="2", read_count=len(rows)), batches=3))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert marrowfin.Reader(str(built.path)).build_index() == 7
    counts = [re.search(r"of (\d+) index rows?", str(w.message)).group(1) for w in caught]
    assert counts == ([str(told)] if told else [])
    assert written_cells(built.path) == expected
    twice = text(places_rows[2][0])
    label, score = expected[places[-1]]
    r = marrowfin.Reader(str(built.path))
    assert (r.annotation("barcode").get(twice), r.score("q").get(twice)) == (label, score)


def random_case(tmp_path, seed):
    """A file of 3-8 reads, each id held 1-3 times, in random batches; and
    rows of a sidecar describing it, with cells from a small set (so that
    rows often hold the same ones), then damaged at random."""
    rnd = np.random.default_rng(seed)
    ids = [bytes(rnd.integers(0, 256, 16, dtype=np.uint8)) for _ in range(rnd.integers(3, 9))]
    held = [i for i in ids for _ in range(rnd.choice([1, 1, 2, 3]))]
    rnd.shuffle(held)
    sizes = []
    while sum(sizes) < len(held):
        sizes.append(int(min(rnd.integers(1, 5), len(held) - sum(sizes))))
    (tmp_path / "d").mkdir()
    built = pb.build_pod5(tmp_path / "d" / "f.pod5", [
        pb.ReadSpec(read_id=text(i), read_number=k, signal=np.zeros(5, np.int16)) for k, i in enumerate(held)],
        read_batch_size=sizes)
    places = sb.index_of(built.path)
    labels, scores = [None, "a", "b"], [None, 0.5, 1.5]
    rows = [[i, b, r, labels[rnd.integers(3)], scores[rnd.integers(3)]] for i, b, r in places]
    for _ in range(rnd.integers(0, 4)):
        a, c = (int(k) for k in rnd.choice(len(rows), 2, replace=False))
        what = rnd.integers(7)
        if what == 0:
            rows[a][0], rows[c][0] = rows[c][0], rows[a][0]
        elif what == 1:
            rows[a][1:3], rows[c][1:3] = rows[c][1:3], rows[a][1:3]
        elif what == 2:
            rows.append(list(rows[a]))
        elif what == 3:
            rows[a][0] = flip(rows[a][0])
        elif what == 4:
            rows[a][0] = rows[c][0]
        elif what == 5:
            rows[a][1] = 50
        else:
            rows[a][1:3] = rows[c][1:3]
            del rows[c]
        if len(rows) < 3:
            break
    rnd.shuffle(rows)
    return built, places, [tuple(x) for x in rows]


def model_rows_columns(rows, member=False):
    cols = sb.index_columns([x[:3] for x in rows], sort=False, member=[0] * len(rows) if member else None)
    return cols + [(pa.field("barcode", pa.dictionary(pa.int32(), pa.string())), sb.label_array([x[3] for x in rows])),
                   (pa.field("q", pa.float32()), pa.array([x[4] for x in rows], pa.float32()))]


@pytest.mark.parametrize("seed", range(40))
def test_rebuilds_and_collections_follow_the_cell_rules_on_random_files(tmp_path, seed):
    built, places, rows = random_case(tmp_path, seed)
    last = {i: (b, r) for i, b, r in places}

    def lookups(cells):
        return ({text(i): cells[i][0] for i in cells if cells[i][0] is not None},
                {text(i): cells[i][1] for i in cells if cells[i][1] is not None})

    # A collection listing the rows (each id at each place once).
    listed = list({x[:3]: x for x in rows}.values())
    meta = {"marrowfin:p5s_version": "3", "marrowfin:members": sb.members_json([sb.member_of(built.path)])}
    (tmp_path / "d.p5s").write_bytes(sb.sidecar_bytes(model_rows_columns(listed, member=True), meta, batches=3))
    r = marrowfin.Reader(str(built.path))
    assert (r.annotation("barcode"), r.score("q")) == lookups(cells_model.served_cells(places, listed))
    (tmp_path / "d.p5s").unlink()
    # The same rows as the file's own sidecar, rebuilt.
    path = sb.sidecar_path(built.path)
    path.write_bytes(sb.sidecar_bytes(model_rows_columns(rows), sb.per_file_metadata(
        built.path, version="2", read_count=len(rows)), batches=3))
    written, lost = cells_model.rebuilt_cells(places, rows)
    told = cells_model.lost_rows_text(rows, lost, text)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert marrowfin.Reader(str(built.path)).build_index() == len(places)
    assert [str(w.message) for w in caught] == ([] if told is None else [dropped_warning(path, told)])
    assert written_cells(built.path) == written
    r = marrowfin.Reader(str(built.path))
    assert (r.annotation("barcode"), r.score("q")) == lookups({i: written[p] for i, p in last.items()})


def test_a_misplaced_read_names_the_sidecar(pod5):
    rows = sb.index_of(pod5.path)
    (a, _, _), (b, _, _) = rows[0], rows[1]
    sb.write_per_file(pod5.path, entries=[(a, 0, 1), (b, 0, 0)] + rows[2:])
    with pytest.raises(marrowfin.Pod5Error) as e:
        marrowfin.Reader(str(pod5.path)).get_read(text(a))
    assert str(e.value) == (f"read index for {text(a)} points at batch 0 row 1, which holds {text(b)}; "
                            f"{sb.sidecar_path(pod5.path)} does not describe this file's reads \u2014 rebuild it with "
                            "`Reader.build_index()`")


FILE_SIZE_LIMIT = """
import resource, signal, sys
import marrowfin
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (512, 512))
try:
    marrowfin.Reader(sys.argv[1]).build_index()
except OSError as e:
    print(type(e).__name__, e.errno, e.filename)
"""


def test_build_index_past_the_file_size_limit_names_the_sidecar(pod5):
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(FILE_SIZE_LIMIT), str(pod5.path)],
                          capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == f"OSError 27 {sb.sidecar_path(pod5.path)}\n"
    assert not sb.sidecar_path(pod5.path).exists()
    assert not list(pod5.path.parent.glob(".marfin-tmp-*"))
