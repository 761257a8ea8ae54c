"""The persisted read index and hints of a per-file .p5s sidecar."""
import errno
import os
import pathlib
import shutil
import uuid

import numpy as np
import pyarrow as pa
import pytest

import marrowfin
from tools.fixtures import pod5_builder as pb
from tools.fixtures import sidecar_builder as sb

REAL = pb.real_pod5_files() if hasattr(pb, "real_pod5_files") else []


def make_reads(n, seed=0, duplicate_every=0):
    rng = np.random.default_rng(seed)
    reads = []
    for i in range(n):
        rid = str(uuid.UUID(int=int(rng.integers(1, 2**62)) << 64 | i))
        if duplicate_every and i % duplicate_every == duplicate_every - 1:
            rid = reads[i - 1].read_id
        reads.append(pb.ReadSpec(read_id=rid, read_number=i, channel=i + 1,
                                 signal=rng.integers(-500, 500, size=int(rng.integers(1, 300))).astype(np.int16)))
    return reads


@pytest.fixture
def pod5(tmp_path):
    return pb.build_pod5(tmp_path / "a.pod5", make_reads(9), read_batch_size=[4, 0, 5], signal_batch_size=2)


def entry_bytes(read):
    return uuid.UUID(read.read_id).bytes


def sidecar_error(pod5_path):
    """What get_read raises through the sidecar, after checking that entering
    the reader drops the same failure silently."""
    with marrowfin.Reader(str(pod5_path)) as r:
        assert not r.index_resident
    r = marrowfin.Reader(str(pod5_path))
    with pytest.raises(Exception) as e:
        r.get_read(str(uuid.uuid4()))
    assert not r.index_resident
    return e.value


def write(pod5, columns=None, meta=None, **kw):
    entries = sb.index_of(pod5.path)
    cols = columns if columns is not None else sb.index_columns(entries)
    m = sb.per_file_metadata(pod5.path, read_count=len(entries)) if meta is None else meta
    sb.sidecar_path(pod5.path).write_bytes(sb.sidecar_bytes(cols, m, **kw))


def drop_first(entries):
    return entries[1:]


def move_to(batch, row):
    return lambda entries: [(i, batch, row) if k == 4 else (i, b, r) for k, (i, b, r) in enumerate(entries)]


# A sidecar is trusted whole or not at all: an index that does not describe
# every read of the file, each at a row the file has, is refused outright.
INCOMPLETE = [
    ("row missing, count kept", drop_first, {"read_count": 9},
     r"holds 8 index rows but says it has 9 reads: it is damaged"),
    ("row missing, count lowered", drop_first, {}, r"holds 8 index rows for the 9 reads of its POD5 file"),
    ("row missing, no count", drop_first, {"drop": ["marrowfin:read_count"]},
     r"holds 8 index rows for the 9 reads of its POD5 file"),
    ("row added", lambda e: e + [(uuid.uuid4().bytes, 0, 0)], {}, r"holds 10 index rows for the 9 reads"),
    ("batch out of range", move_to(7, 0), {}, r"places read \S+ in batch 7, but the reads table has 3 batches"),
    ("row out of range", move_to(2, 5), {}, r"places read \S+ at row 5 of batch 2, which has 5 rows"),
    ("empty batch", move_to(1, 0), {}, r"places read \S+ at row 0 of batch 1, which has 0 rows"),
]


@pytest.mark.parametrize("damage,meta,message", [c[1:] for c in INCOMPLETE], ids=[c[0] for c in INCOMPLETE])
def test_index_not_describing_the_file_is_refused(pod5, damage, meta, message):
    labels = {uuid.UUID(x.read_id).bytes: f"bc{x.read_number % 2}" for x in pod5.reads}
    design = {"key_columns": ["barcode"], "value_columns": ["condition"], "rows": [["bc0", "a"], ["bc1", "b"]]}
    sb.write_per_file(pod5.path, entries=damage(sb.index_of(pod5.path)), labels={"barcode": labels},
                      design=design, **meta)
    whole = "^Parse error: " + __import__("re").escape(str(sb.sidecar_path(pod5.path))) + " " + message + \
        r".*; rebuild it with `Reader\.build_index\(\)`$"
    ids = [x.read_id for x in pod5.reads]
    r = marrowfin.Reader(str(pod5.path))
    for call in (lambda: r.get_read(ids[4]), lambda: r.reads(selection=ids, missing_ok=True),
                 lambda: r.to_dict(selection=ids[:1]), lambda: r.annotation("barcode"), r.design):
        with pytest.raises(marrowfin.Pod5Error, match=whole):
            call()
    assert not r.index_resident
    with marrowfin.DatasetReader([str(pod5.path)]) as ds:
        with pytest.raises(marrowfin.Pod5Error, match=message):
            ds.reads(selection=ids, missing_ok=True)
    # The advice works: the rebuilt index describes every read, and the
    # labels the sidecar held for the reads it placed are kept.
    assert r.build_index() == 9
    r = marrowfin.Reader(str(pod5.path))
    assert sorted(x.read_id for x in r.reads(selection=ids)) == sorted(ids)
    assert r.get_read(ids[4]).read_number == 4
    kept = {uuid.UUID(bytes=e[0]): labels[e[0]] for e in damage(sb.index_of(pod5.path))
            if uuid.UUID(bytes=e[0]).bytes in labels}
    assert r.annotation("barcode") == {str(i): v for i, v in kept.items() if str(i) in ids}
    assert r.design()["key_columns"] == ["barcode"]


def test_wrong_row_is_caught_at_use(pod5):
    entries = sb.index_of(pod5.path)
    shifted = [(i, b, (r + 1) % 4 if b == 0 else r) for i, b, r in entries]
    write(pod5, sb.index_columns(shifted))
    r = marrowfin.Reader(str(pod5.path))
    with pytest.raises(marrowfin.Pod5Error):
        r.get_read(pod5.reads[0].read_id)
    assert r.get_read(pod5.reads[6].read_id).read_number == 6


REBUILD = r"rebuild it with `Reader\.build_index\(\)`$"
MOVE_AWAY = (r"it cannot be rebuilt in place: move it away and rebuild it with `Reader\.build_index\(\)` "
             r"\(the labels and scores it holds would be lost\)$")


def meta_with(pod5, **extra):
    return sb.per_file_metadata(pod5.path, extra=extra)


FAILURES = [
    ("not ipc", lambda p: sb.sidecar_path(p.path).write_bytes(b"P5I1 legacy index" * 10),
     r"^Parse error: .*a\.pod5\.p5s is not a readable \.p5s sidecar \(legacy \.p5i or corrupt\?\): .+; move it away "
     r"and rebuild it with `Reader\.build_index\(\)` \(the labels and scores it holds would be lost\)$"),
    ("empty file", lambda p: sb.sidecar_path(p.path).write_bytes(b""), "is not a readable .p5s sidecar"),
    ("collection", lambda p: write(p, meta=meta_with(p, **{"marrowfin:p5s_version": "2", "marrowfin:members": "[]"})),
     r"a\.pod5\.p5s is a collection sidecar covering a directory of POD5 files, not a per-file sidecar; "
     r"its columns are read through the POD5 files of that directory$"),
    ("no version", lambda p: write(p, meta=meta_with(p, **{"marrowfin:p5s_version": None})),
     r"a\.pod5\.p5s has no marrowfin:p5s_version metadata; not an marrowfin sidecar$"),
    ("no metadata", lambda p: write(p, meta={}), "has no marrowfin:p5s_version metadata"),
    ("version 3", lambda p: write(p, meta=meta_with(p, **{"marrowfin:p5s_version": "3"})),
     r"^Parse error: .*a\.pod5\.p5s: \.p5s version 3 unsupported \(this library reads 1 and 2\); " + MOVE_AWAY),
    ("version 01", lambda p: write(p, meta=meta_with(p, **{"marrowfin:p5s_version": "01"})), "version 01 unsupported"),
    ("version space", lambda p: write(p, meta=meta_with(p, **{"marrowfin:p5s_version": "1 "})), "version 1  unsupported"),
    ("version empty", lambda p: write(p, meta=meta_with(p, **{"marrowfin:p5s_version": ""})), r"version  unsupported"),
    ("no file id", lambda p: write(p, meta=meta_with(p, **{"marrowfin:file_identifier": None})),
     r"a\.pod5\.p5s has no valid file id$"),
    ("bad file id", lambda p: write(p, meta=meta_with(p, **{"marrowfin:file_identifier": "xyz"})), "has no valid file id"),
    ("no size", lambda p: write(p, meta=meta_with(p, **{"marrowfin:pod5_size": None})), r"has no valid pod5 size$"),
    ("minus zero", lambda p: write(p, meta=meta_with(p, **{"marrowfin:pod5_size": "-0"})), "has no valid pod5 size"),
    ("space size", lambda p: write(p, meta=meta_with(p, **{"marrowfin:pod5_size": " 12"})), "has no valid pod5 size"),
    ("huge size", lambda p: write(p, meta=meta_with(p, **{"marrowfin:pod5_size": "18446744073709551616"})),
     "has no valid pod5 size"),
    ("other id", lambda p: write(p, meta=meta_with(p, **{"marrowfin:file_identifier": str(uuid.uuid4()),
                                                         "marrowfin:source_name": "b.pod5",
                                                         "marrowfin:read_count": "12"})),
     r"a\.pod5\.p5s does not match this POD5 file \(stale or copied from another\) \(from \"b\.pod5\", 12 reads, "
     r"written by marrowfin-pod5 0\.33\.0\); rebuild it with `Reader\.build_index\(\)`$"),
    ("other size", lambda p: write(p, meta=sb.per_file_metadata(p.path, writer=None, extra={
        "marrowfin:pod5_size": str(p.size + 1)})),
     r"a\.pod5\.p5s does not match this POD5 file \(stale or copied from another\); "
     r"rebuild it with `Reader\.build_index\(\)`$"),
    ("no row_idx", lambda p: write(p, columns=sb.index_columns(sb.index_of(p.path))[:2]),
     r"^Parse error: .*a\.pod5\.p5s: \.p5s index column 'row_idx' is missing; " + REBUILD),
    ("narrow ids", lambda p: write(p, columns=[("read_id", pa.array([b"12345678"] * 9, pa.binary(8)))]
                                   + sb.index_columns(sb.index_of(p.path))[1:]),
     r"^Parse error: .*a\.pod5\.p5s: \.p5s read_id column is not FixedSizeBinary\(16\); " + MOVE_AWAY),
    ("wide batch", lambda p: write(p, columns=[c if c[0].name != "batch_idx" else
                                               ("batch_idx", c[1].cast(pa.int64()))
                                               for c in sb.index_columns(sb.index_of(p.path))]),
     r"^Parse error: .*a\.pod5\.p5s: \.p5s column 'batch_idx' is not u32; " + REBUILD),
]


@pytest.mark.parametrize("damage,message", [(d, m) for _, d, m in FAILURES], ids=[n for n, _, _ in FAILURES])
def test_failure_table(pod5, damage, message):
    damage(pod5)
    e = sidecar_error(pod5.path)
    assert type(e) is marrowfin.Pod5Error
    assert __import__("re").search(message, str(e)), str(e)


def test_sidecar_that_cannot_be_opened_is_os_error(pod5):
    p = sb.sidecar_path(pod5.path)
    os.symlink(p.name, p)  # a link to itself: ELOOP
    e = sidecar_error(pod5.path)
    assert type(e) is OSError and e.errno == errno.ELOOP and e.filename == str(p)
    assert str(e) == f"[Errno {errno.ELOOP}] {os.strerror(errno.ELOOP)}: '{p}'"


def test_fifo_does_not_block_and_is_named(pod5):
    p = sb.sidecar_path(pod5.path)
    os.mkfifo(p)
    e = sidecar_error(pod5.path)  # fails at once instead of waiting for a writer
    assert type(e) is OSError and e.errno == errno.ESPIPE and e.filename == str(p)
    assert str(e) == f"[Errno {errno.ESPIPE}] {os.strerror(errno.ESPIPE)}: '{p}'"
    with pytest.raises(OSError) as built:
        marrowfin.Reader(str(pod5.path)).build_index()
    assert built.value.errno == errno.ESPIPE and built.value.filename == str(p)
    assert len(marrowfin.Reader(str(pod5.path))) == 9


def test_file_identifier_not_a_uuid_binds_no_sidecar(tmp_path):
    # Such a file cannot be bound to a sidecar (not even a damaged one lying
    # beside it): its reads are found by scanning, and the caller's ids are
    # never blamed for the file's identifier.
    built = pb.build_pod5(tmp_path / "x.pod5", make_reads(3), file_identifier="not-a-uuid")
    sb.sidecar_path(built.path).write_bytes(b"not a sidecar")
    ids = [x.read_id for x in built.reads]
    r = marrowfin.Reader(str(built.path))
    assert r.get_read(ids[1]).read_number == 1
    assert [x.read_number for x in sorted(r.reads(selection=ids), key=lambda x: x.read_number)] == [0, 1, 2]
    assert r.index_resident
    with pytest.raises(ValueError, match=r"^Read not found: "):
        r.get_read(str(uuid.uuid4()))
    with marrowfin.DatasetReader([str(built.path)]) as ds:
        assert len(ds.reads(selection=ids)) == 3


def test_invalid_read_count_only_drops_it(pod5):
    write(pod5, meta=sb.per_file_metadata(pod5.path, extra={"marrowfin:read_count": "12a"}))
    r = marrowfin.Reader(str(pod5.path))
    assert len(r) == 9 and r.get_read(pod5.reads[2].read_id).read_number == 2


def test_plus_size_accepted(pod5):
    write(pod5, meta=meta_with(pod5, **{"marrowfin:pod5_size": f"+{pod5.size}"}))
    assert marrowfin.Reader(str(pod5.path)).get_read(pod5.reads[1].read_id).read_number == 1


def selections(reader, reads):
    ids = [r.read_id for r in reads]
    got = reader.reads(selection=ids, missing_ok=True)
    return sorted((g.read_id, g.read_number, g.channel) for g in got)


@pytest.mark.parametrize("batches", [None, 1, [0, 5, 0, 4]])
@pytest.mark.parametrize("duplicates", [0, 3])
def test_persisted_equals_scanned(tmp_path, batches, duplicates):
    built = pb.build_pod5(tmp_path / "d.pod5", make_reads(9, duplicate_every=duplicates), read_batch_size=[2, 3, 4])
    scanned = marrowfin.Reader(str(built.path))
    want = selections(scanned, built.reads)
    want_one = {r.read_id: scanned.get_read(r.read_id).read_number for r in built.reads}
    sb.write_per_file(built.path, batches=batches)
    persisted = marrowfin.Reader(str(built.path))
    assert selections(persisted, built.reads) == want
    assert {r.read_id: persisted.get_read(r.read_id).read_number for r in built.reads} == want_one


@pytest.mark.parametrize("real", pb.real_pod5_files(), ids=lambda p: p.name)
def test_persisted_equals_scanned_real(tmp_path, real):
    copy = tmp_path / real.name
    shutil.copyfile(real, copy)
    scanned = marrowfin.Reader(str(copy))
    ids = scanned.read_ids()
    want = sorted((r.read_id, r.read_number) for r in scanned.reads(selection=ids))
    sb.write_per_file(copy)
    persisted = marrowfin.Reader(str(copy))
    with persisted:
        assert persisted.index_resident
    assert sorted((r.read_id, r.read_number) for r in persisted.reads(selection=ids)) == want


@pytest.mark.parametrize("claim,rows", [(9, "4x2,1x1"), (9, "5x2,1x1"), (9, None), (1000, "1x1"), (0, "4294967295x0"),
                                        (9, "3x2,"), (9, "2x2,2x2,1x1,1x7")])
def test_claims_never_change_results(pod5, claim, rows):
    plain = marrowfin.Reader(str(pod5.path))
    want = [(x.read_id, plain.get_signal(x).tolist()) for x in plain]
    sb.write_per_file(pod5.path, read_count=claim, signal_batch_rows=rows)
    r = marrowfin.Reader(str(pod5.path))
    assert len(r) == 9
    assert [(x.read_id, r.get_signal(x).tolist()) for x in r] == want
    assert [(rid, s.tolist()) for rid, s in r.get_signals(list(r))] == want
    assert r.signal_row_count == pod5.total_signal_rows


def test_stale_sidecar_gives_no_hints(pod5):
    sb.write_per_file(pod5.path, read_count=3, extra={"marrowfin:pod5_size": "1"})
    r = marrowfin.Reader(str(pod5.path))
    assert len(r) == 9
    assert [r.get_signal(x).tolist() for x in r] == [x.signal.tolist() for x in pod5.reads]


def test_dataset_reader_uses_the_sidecar(pod5):
    # Two rows of batch 0 swapped: only the sidecar places the read wrongly.
    entries = sb.index_of(pod5.path)
    entries[0], entries[1] = (entries[0][0], 0, 1), (entries[1][0], 0, 0)
    sb.write_per_file(pod5.path, entries=entries)
    with marrowfin.DatasetReader([str(pod5.path)]) as ds:
        assert [g.read_id for g in ds.reads(selection=[pod5.reads[6].read_id])] == [pod5.reads[6].read_id]
        with pytest.raises(marrowfin.Pod5Error, match="points at batch 0 row 1"):
            ds.reads(selection=[pod5.reads[0].read_id])


def test_anchored_index_pod5_uses_the_sidecar(tmp_path):
    from tools.fixtures import bam_builder as bb

    ids = sorted(str(uuid.uuid4()) for _ in range(3))
    bam = bb.write_bam(tmp_path / "reads.bam", [bb.anchorable(name=i) for i in ids])
    fasta = bb.write_fasta(tmp_path / "ref.fa")
    ar = marrowfin.AnchoredReads(str(bam), str(fasta), [0], 0, bb.MOTIF_OFFSET, orientation="time")
    built = pb.build_pod5(tmp_path / "a.pod5", [pb.ReadSpec(read_id=i, signal=np.zeros(100, np.int16)) for i in ids])
    sb.write_per_file(built.path, entries=sb.index_of(built.path)[1:], read_count=3)
    with pytest.raises(ValueError, match=r"a\.pod5\.p5s holds 2 index rows but says it has 3 reads"):
        ar.index_pod5([str(built.path)])  # the sidecar's index is read, and refused
    sb.write_per_file(built.path, extra={"marrowfin:pod5_size": "1"})
    with pytest.raises(ValueError, match="does not match this POD5 file"):
        ar.index_pod5([str(built.path)])
