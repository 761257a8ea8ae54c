"""Sidecar benchmarks: the persisted read index, hints, the full load and the
label and score lookups, on a 1M-read metadata-only file.

Every figure is a ratio against a baseline measured in the same run (warm
page cache: each timing is the best of several runs).
"""
import json
import os
import pathlib
import shutil
import uuid

import numpy as np
import pyarrow as pa
import pyarrow.ipc as ipc

from common import CACHE, best_of, metadata_only_file, pb

import marrowfin

N_LABELS = 100


def index_arrays(pod5):
    """Read ids (n x 16 uint8), batch and row of every reads-table row."""
    data = pod5.read_bytes()
    off, length = pb.table_span(data, "reads")
    reader = ipc.open_file(pa.BufferReader(data[off:off + length]))
    ids, batches, rows = [], [], []
    for b in range(reader.num_record_batches):
        col = reader.get_batch(b).column(0)
        n = len(col)
        ids.append(np.frombuffer(col.buffers()[1], np.uint8, count=16 * n, offset=16 * col.offset).reshape(n, 16))
        batches.append(np.full(n, b, np.uint32))
        rows.append(np.arange(n, dtype=np.uint32))
    return np.concatenate(ids), np.concatenate(batches), np.concatenate(rows)


def sorted_by_id(ids, *cols):
    hi = ids[:, :8].copy().view(">u8").ravel()
    lo = ids[:, 8:].copy().view(">u8").ravel()
    order = np.lexsort((lo, hi))
    return (ids[order],) + tuple(c[order] for c in cols)


def id_column(ids):
    return pa.FixedSizeBinaryArray.from_buffers(pa.binary(16), len(ids), [None, pa.py_buffer(ids.tobytes())])


def label_columns(n, rng, count=2):
    texts = pa.array([f"label_{i:03d}" for i in range(N_LABELS)])
    out = []
    for c in range(count):
        keys = rng.integers(0, N_LABELS, size=n).astype(np.int32)
        mask = rng.random(n) < 0.1
        out.append((f"lab{c}", pa.DictionaryArray.from_arrays(pa.array(keys, mask=mask), texts)))
    for c in range(count):
        out.append((f"score{c}", pa.array(rng.random(n, dtype=np.float32), mask=rng.random(n) < 0.1)))
    return out


def write_sidecar(path, pod5, columns, extra_meta=None, members=None):
    fields, arrays = [], []
    for name, arr in columns:
        fields.append(pa.field(name, arr.type))
        arrays.append(arr)
    meta = {"marrowfin:p5s_version": "2"}
    if members is None:
        data = pod5.read_bytes()
        meta.update({"marrowfin:file_identifier": pb.parse_footer(data)["file_identifier"],
                     "marrowfin:pod5_size": str(len(data)), "marrowfin:read_count": str(len(arrays[0]))})
    else:
        meta.update({"marrowfin:p5s_version": "3", "marrowfin:members": json.dumps(members)})
    meta.update(extra_meta or {})
    schema = pa.schema(fields, metadata=meta)
    with ipc.new_file(str(path), schema) as w:
        w.write_batch(pa.RecordBatch.from_arrays(arrays, schema=schema))


def linked(pod5, name):
    """The POD5 file under another name (a hard link: same bytes, same identity)."""
    d = CACHE / "sidecar"
    d.mkdir(parents=True, exist_ok=True)
    target = d / name
    if not target.exists():
        try:
            os.link(pod5, target)
        except OSError:
            shutil.copyfile(pod5, target)
    return target


def first_get_read(path, some_id):
    def run():
        r = marrowfin.Reader(str(path))
        r.get_read(some_id)
    return best_of(run, 20)[0]


def main():
    rng = np.random.default_rng(5)
    big, small = metadata_only_file(1_000_000), metadata_only_file(1_000)
    ids, batches, rows = index_arrays(big)
    some_id = str(uuid.UUID(bytes=ids[len(ids) // 2].tobytes()))
    sids, sb, sr = sorted_by_id(ids, batches, rows)
    index_cols = [("read_id", id_column(sids)), ("batch_idx", pa.array(sb)), ("row_idx", pa.array(sr))]

    plain = linked(big, "plain.pod5")
    for p in (plain,):
        if os.path.exists(str(p) + ".p5s"):
            os.unlink(str(p) + ".p5s")
    indexed = linked(big, "indexed.pod5")
    write_sidecar(str(indexed) + ".p5s", big, index_cols)
    annotated = linked(big, "annotated.pod5")
    extra = label_columns(len(sids), rng)
    design = {"key_columns": ["lab0"], "value_columns": ["condition"],
              "rows": [[f"label_{i:03d}", f"c{i % 3}"] for i in range(N_LABELS)]}
    write_sidecar(str(annotated) + ".p5s", big, index_cols + extra,
                  {"marrowfin:design": json.dumps(design, separators=(",", ":"))})

    t_scan = first_get_read(plain, some_id)
    t_index = first_get_read(indexed, some_id)
    t_annot = first_get_read(annotated, some_id)
    print(f"first get_read: scan {t_scan * 1e3:.1f} ms, index-only sidecar {t_index * 1e3:.1f} ms: "
          f"ratio {t_index / t_scan:.2f} (target <= 0.3)")
    print(f"first get_read with 2 label + 2 score columns {t_annot * 1e3:.1f} ms: "
          f"ratio {t_annot / t_index:.2f} to index-only (target <= 1.15)")

    sids_small, sb_small, sr_small = sorted_by_id(*index_arrays(small))
    small_indexed = linked(small, "small_indexed.pod5")
    write_sidecar(str(small_indexed) + ".p5s", small,
                  [("read_id", id_column(sids_small)), ("batch_idx", pa.array(sb_small)),
                   ("row_idx", pa.array(sr_small))])
    t_len_big, n_big = best_of(lambda: len(marrowfin.Reader(str(indexed))), 20)
    t_len_small, n_small = best_of(lambda: len(marrowfin.Reader(str(small_indexed))), 20)
    assert (n_big, n_small) == (1_000_000, 1_000)
    print(f"len(Reader) with sidecar: 1M reads {t_len_big * 1e6:.0f} us, 1k reads {t_len_small * 1e6:.0f} us: "
          f"ratio {t_len_big / t_len_small:.2f} (target <= 1.5)")

    t_design, got = best_of(lambda: marrowfin.Reader(str(annotated)).design(), 3)
    assert got["key_columns"] == ["lab0"]
    print(f"design() full load {t_design * 1e3:.1f} ms: ratio {t_design / t_scan:.2f} to the first get_read "
          f"without sidecar (target <= 0.6)")

    r = marrowfin.Reader(str(annotated))
    read_ids = r.read_ids()
    lab = extra[0][1].to_pylist()
    by_id = dict(zip([str(uuid.UUID(bytes=x.tobytes())) for x in sids], lab))
    labels = [by_id[i] for i in read_ids]
    t_zip, _ = best_of(lambda: dict(zip(r.read_ids(), labels)), 3)
    t_ann, got = best_of(lambda: r.annotation("lab0"), 3)
    assert len(got) == sum(x is not None for x in lab)
    print(f"annotation(name) {t_ann * 1e3:.0f} ms vs dict(zip(read_ids(), labels)) {t_zip * 1e3:.0f} ms: "
          f"ratio {t_ann / t_zip:.2f} (target <= 2)")
    sc = extra[2][1].to_pylist()
    by_id = dict(zip([str(uuid.UUID(bytes=x.tobytes())) for x in sids], sc))
    scores = [by_id[i] for i in read_ids]
    t_zip_s, _ = best_of(lambda: dict(zip(r.read_ids(), scores)), 3)
    t_score, _ = best_of(lambda: r.score("score0"), 3)
    print(f"score(name) {t_score * 1e3:.0f} ms vs dict(zip(read_ids(), scores)) {t_zip_s * 1e3:.0f} ms: "
          f"ratio {t_score / t_zip_s:.2f} (target <= 2)")

    # A 10-member collection of 1M reads: one real member of 100k reads among
    # nine others, against a per-file sidecar of 1M reads with the same columns.
    member = metadata_only_file(100_000)
    cdir = CACHE / "sidecar" / "coll"
    cdir.mkdir(parents=True, exist_ok=True)
    target = cdir / "m5.pod5"
    if not target.exists():
        shutil.copyfile(member, target)
    mids, mb, mr = index_arrays(target)
    n_other = 1_000_000 - len(mids)
    oids = rng.integers(0, 256, size=(n_other, 16), dtype=np.uint8)
    all_ids = np.concatenate([mids, oids])
    member_idx = np.concatenate([np.full(len(mids), 5, np.uint32), rng.integers(0, 9, size=n_other).astype(np.uint32)])
    member_idx[len(mids):][member_idx[len(mids):] >= 5] += 1
    cb = np.concatenate([mb, np.zeros(n_other, np.uint32)])
    cr = np.concatenate([mr, np.zeros(n_other, np.uint32)])
    cids, cm, cb, cr = sorted_by_id(all_ids, member_idx, cb, cr)
    data = target.read_bytes()
    members = [{"name": f"m{k}.pod5", "file_id": str(uuid.UUID(int=k + 1)), "size": 1000 + k, "reads": 100_000}
               for k in range(10)]
    members[5] = {"name": "m5.pod5", "file_id": pb.parse_footer(data)["file_identifier"], "size": len(data),
                  "reads": len(mids)}
    write_sidecar(str(cdir) + ".p5s", target,
                  [("read_id", id_column(cids)), ("member_idx", pa.array(cm)), ("batch_idx", pa.array(cb)),
                   ("row_idx", pa.array(cr))] + label_columns(len(cids), rng), members=members)
    rm = marrowfin.Reader(str(target))
    t_coll, names = best_of(rm.annotation_names, 3)
    assert names == ["lab0", "lab1"]
    t_own, _ = best_of(r.annotation_names, 3)
    print(f"annotation_names(): collection member {t_coll * 1e3:.0f} ms vs per-file 1M {t_own * 1e3:.0f} ms: "
          f"ratio {t_coll / t_own:.2f} (target <= 2)")

    # The same collection with the member's reads listed again under member 7,
    # as a subset copy of the file would be: a read takes its values from the
    # row of its lowest member, which costs a second pass over the rows.
    ddir = CACHE / "sidecar" / "coll_dup"
    ddir.mkdir(parents=True, exist_ok=True)
    dup_target = ddir / "m5.pod5"
    if not dup_target.exists():
        shutil.copyfile(member, dup_target)
    dids, dm, db, dr = sorted_by_id(np.concatenate([all_ids, mids]),
                                    np.concatenate([member_idx, np.full(len(mids), 7, np.uint32)]),
                                    np.concatenate([mb, np.zeros(n_other, np.uint32), mb]),
                                    np.concatenate([mr, np.zeros(n_other, np.uint32), mr]))
    write_sidecar(str(ddir) + ".p5s", dup_target,
                  [("read_id", id_column(dids)), ("member_idx", pa.array(dm)), ("batch_idx", pa.array(db)),
                   ("row_idx", pa.array(dr))] + label_columns(len(dids), rng), members=members)
    rd = marrowfin.Reader(str(dup_target))
    t_dup, names = best_of(rd.annotation_names, 3)
    assert names == ["lab0", "lab1"] and len(rd.score("score0")) <= len(mids)
    print(f"annotation_names(): collection member whose reads are listed twice {t_dup * 1e3:.0f} ms: "
          f"ratio {t_dup / t_coll:.2f} to listed once (1.1M rows against 1M; target <= 1.5)")

    bench_build_index(big, some_id, index_cols, rng)


def bench_build_index(big, some_id, index_cols, rng):
    """Reader.build_index on the 1M-read file, without and with an annotated
    sidecar, against a fresh Reader's first get_read without sidecar."""
    t_scan = first_get_read(linked(big, "plain.pod5"), some_id)
    target = linked(big, "rebuilt.pod5")
    sidecar = pathlib.Path(str(target) + ".p5s")

    def fresh_build():
        sidecar.unlink(missing_ok=True)
        return marrowfin.Reader(str(target)).build_index()

    t_fresh, n = best_of(fresh_build, 5)
    assert n == 1_000_000
    index_only = sidecar.stat().st_size
    print(f"build_index without sidecar {t_fresh * 1e3:.0f} ms vs first get_read {t_scan * 1e3:.0f} ms: "
          f"ratio {t_fresh / t_scan:.2f} (target <= 1.8)")

    extra = label_columns(len(index_cols[0][1]), rng)
    write_sidecar(sidecar, big, index_cols + extra)
    t_kept, _ = best_of(lambda: marrowfin.Reader(str(target)).build_index(), 5)
    assert marrowfin.Reader(str(target)).annotation_names() == ["lab0", "lab1"]
    annotated = sidecar.stat().st_size
    print(f"build_index keeping 2 label + 2 score columns {t_kept * 1e3:.0f} ms: ratio {t_kept / t_scan:.2f} "
          f"(target <= 2.5)")
    per_read = (index_only - 8192) / n
    per_column = (annotated - index_only) / 4 / n
    print(f"sidecar size: index only {index_only} bytes, {per_read:.2f} bytes/read beyond 8 KiB (target <= 24.5); "
          f"each label or score column {per_column:.2f} bytes/read (target <= 4.3)")


if __name__ == "__main__":
    main()
