"""AnchoredReads: attaching POD5 files and extracting windows, against baselines in the same run.

Every configuration runs in its own process, because the pool size is read once.

Ratios printed:
- index_pod5 over 64 files of 4096 reads with 100k anchored ids: full pool /
  one thread, reads/s: target >= 0.5 x cores;
- extract over 20k reads of 5k-20k samples with a 9-mer table, one thread:
  time / Reader.get_signals_pa on the same reads: target <= 3;
- the same extract, full pool / one thread: target >= 0.5 x cores;
- batches of 256 ids cut from storage_order / from a shuffled list, warm and
  cold page cache: targets >= 0.95 (warm) and >= 1.1 (cold).
"""
import json
import os
import subprocess
import sys
import uuid

import numpy as np

from common import CACHE, ROOT, best_of, random_walk  # noqa: F401

from tools.fixtures import bam_builder as bb  # noqa: E402
from tools.fixtures import pod5_builder as pb  # noqa: E402

OFFSETS = [-6, -4, -2, 0, 2, 4, 6, 8]
N_BASES = len(bb.REFERENCE)


def fixture_index():
    """64 files of 4096 short reads; 100k of their ids anchored."""
    d = CACHE / "extract_index"
    bam = d / "anchored.bam"
    if bam.exists():
        return d
    d.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(4)
    ids = []
    for f in range(64):
        reads = [pb.ReadSpec(read_id=str(uuid.UUID(int=int(rng.integers(1, 2**63)) << 64 | f << 32 | i)),
                             signal=rng.integers(-100, 100, size=16)) for i in range(4096)]
        pb.build_pod5(d / f"f{f:02d}.pod5", reads, read_batch_size=1000, signal_batch_size=1000)
        ids += [r.read_id for r in reads]
    chosen = rng.choice(len(ids), size=100_000, replace=False)
    bb.write_bam(bam, [bb.anchorable(name=ids[i]) for i in chosen])
    bb.write_fasta(d / "ref.fa")
    return d


def fixture_extract():
    """20k reads of 5k-20k samples in 8 files, their BAM and a 9-mer table."""
    d = CACHE / "extract_signal"
    bam = d / "anchored.bam"
    if bam.exists():
        return d
    d.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(9)
    records, per_file = [], [[] for _ in range(8)]
    for i in range(20_000):
        # B:c move tags hold strides up to 127; a long adapter (ts) makes up the rest.
        stride, ts = int(rng.integers(85, 128)), int(rng.integers(10, 12_000))
        n = ts + stride * N_BASES
        rid = str(uuid.UUID(int=int(rng.integers(1, 2**63)) << 32 | i))
        per_file[i % 8].append(pb.ReadSpec(read_id=rid, signal=random_walk(n, rng), calibration_offset=-240.0,
                                           calibration_scale=0.18))
        records.append(bb.anchorable(name=rid, stride=stride, ts=ts))
    for f, reads in enumerate(per_file):
        pb.build_pod5(d / f"s{f}.pod5", reads)
    bb.write_bam(bam, records)
    bb.write_fasta(d / "ref.fa")
    kmers = (np.arange(4**9)[:, None] >> (2 * np.arange(8, -1, -1))) & 3
    letters = np.array(list("ACGT"))[kmers]
    levels = rng.normal(80, 10, size=4**9)
    with open(d / "levels.txt", "w") as out:
        out.writelines(f"{''.join(k)}\t{v:.4f}\n" for k, v in zip(letters, levels))
    return d


def child(task, d):
    import time

    import marrowfin

    d = __import__("pathlib").Path(d)
    reads = marrowfin.AnchoredReads(str(d / "anchored.bam"), str(d / "ref.fa"), OFFSETS, 0, bb.MOTIF_OFFSET,
                                    orientation="time")
    pod5s = sorted(str(p) for p in d.glob("*.pod5"))
    out = {}
    if task == "index":
        t, n = best_of(lambda: reads.index_pod5(pod5s))
        out = {"seconds": t, "found": n}
    elif task == "extract":
        reads.index_pod5(pod5s)
        reads.load_kmer_table(str(d / "levels.txt"))
        ids = reads.read_ids_with_signal
        reads.extract(ids[:64], 200, 200)  # builds the dense table once
        t_extract, res = best_of(lambda: reads.extract(ids, 200, 200), repeat=2)

        def get_signals_pa():
            total = 0
            for p in pod5s:
                with marrowfin.Reader(p) as r:
                    sel = r.reads(selection=None)
                    total += len(r.get_signals_pa(sel))
            return total

        t_signals, _ = best_of(get_signals_pa, repeat=2)
        out = {"extract": t_extract, "signals": t_signals, "rows": len(res["read_id"])}
    elif task in ("storage", "shuffled"):
        reads.index_pod5(pod5s)
        ids = reads.read_ids_with_signal
        rng = np.random.default_rng(1)
        rng.shuffle(ids)
        ordered = reads.storage_order(ids) if task == "storage" else ids
        cold = os.environ.get("BENCH_COLD") == "1"

        def run():
            if cold:
                for p in pod5s:
                    fd = os.open(p, os.O_RDONLY)
                    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
                    os.close(fd)
            for a in range(0, len(ordered), 256):
                reads.extract(ordered[a:a + 256], 200, 200)

        t, _ = best_of(run, repeat=2)
        out = {"seconds": t}
    print(json.dumps(out))


def run_child(task, d, threads=None, cold=False):
    env = dict(os.environ)
    if threads:
        env["MARROWFIN_NUM_THREADS"] = str(threads)
    if cold:
        env["BENCH_COLD"] = "1"
    res = subprocess.run([sys.executable, __file__, "--child", task, str(d)], env=env, capture_output=True,
                         text=True, check=True)
    return json.loads(res.stdout.strip().splitlines()[-1])


def main():
    cores = os.cpu_count()
    d = fixture_index()
    one, full = run_child("index", d, 1), run_child("index", d)
    print(f"index_pod5, 64 files x 4096 reads, {one['found']} anchored found: one thread {one['seconds']:.3f} s, "
          f"full pool {full['seconds']:.3f} s; speed-up {one['seconds'] / full['seconds']:.2f} "
          f"= {one['seconds'] / full['seconds'] / cores:.2f} x cores (target >= 0.5)")
    d = fixture_extract()
    one, full = run_child("extract", d, 1), run_child("extract", d)
    print(f"extract, {one['rows']} reads, 9-mer table, one thread: {one['extract']:.3f} s vs "
          f"Reader.get_signals_pa {one['signals']:.3f} s: ratio {one['extract'] / one['signals']:.2f} (target <= 3)")
    print(f"extract full pool {full['extract']:.3f} s: speed-up {one['extract'] / full['extract']:.2f} = "
          f"{one['extract'] / full['extract'] / cores:.2f} x cores (target >= 0.5)")
    for cold in (False, True):
        s = run_child("storage", d, cold=cold)["seconds"]
        r = run_child("shuffled", d, cold=cold)["seconds"]
        label = "cold" if cold else "warm"
        target = 1.1 if cold else 0.95
        print(f"batches of 256, {label} cache: storage order {s:.3f} s, shuffled {r:.3f} s: "
              f"ratio {r / s:.2f} (target >= {target})")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3])
    else:
        main()
