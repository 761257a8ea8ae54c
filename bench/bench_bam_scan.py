"""BAM scan and coords: scaling with the pool, against the bare BGZF floor.

Fixture: a synthetic BAM of 1M tRNA-sized records (150 bases, 900 move
elements) written by `samtools view -b -@8`, kept in build/bench-data. Every
configuration runs in its own process, because the pool size is read once.

Ratios printed (all measured in this run):
- full scan at the full pool / the bare loop (inflate and split the same
  blocks with the same BGZF threads), records/s: target >= 0.6;
- full scan, pool 8 / pool 1, records/s: target >= 1.5;
- the bare loop with one BGZF thread / inflating on the reading thread;
- coords over every anchored read, full pool / one thread: target >= 0.5 x cores.
"""
import json
import os
import random
import subprocess
import sys
import uuid

from common import CACHE, ROOT, best_of  # noqa: F401  (ROOT puts the repository on sys.path)

from tools.fixtures import bam_builder as bb  # noqa: E402

N_RECORDS = int(os.environ.get("MARROWFIN_BENCH_BAM_RECORDS", 1_000_000))
N_REFERENCES = 16
OFFSETS = [-6, -4, -2, 0, 2, 4, 6, 8]
SPLIT = ROOT / "build" / "bench" / "bench_bam_split"


def reference_records(rng):
    records = []
    while len(records) < N_REFERENCES:
        body = "".join(rng.choice("ACGT") for _ in range(130))
        seq = body + "CCA" + bb.ARM
        if seq.count("CCAGGC") == 1:
            records.append((f"trna{len(records)}", seq))
    return records


def move_tables(rng, count=8):
    """900 elements, 150 of them moves, the first a move."""
    tables = []
    for _ in range(count):
        moves = [1] + [0] * 899
        for i in rng.sample(range(1, 900), 149):
            moves[i] = 1
        tables.append(bb.move_tag(5, moves))
    return tables


def fixture():
    CACHE.mkdir(parents=True, exist_ok=True)
    bam, fasta = CACHE / f"trna_{N_RECORDS}.bam", CACHE / "trna_ref.fa"
    if bam.exists() and fasta.exists():
        return bam, fasta
    rng = random.Random(7)
    refs = reference_records(rng)
    bb.write_fasta(fasta, refs)
    tables = move_tables(rng)
    header = "".join(f"@SQ\tSN:{name}\tLN:{len(seq)}\n" for name, seq in refs)
    tmp = bam.with_suffix(".partial")
    proc = subprocess.Popen(["samtools", "view", "--no-PG", "-b", "-@8", "-o", str(tmp), "-"],
                            stdin=subprocess.PIPE)
    proc.stdin.write(header.encode())
    chunk = []
    for i in range(N_RECORDS):
        name, seq = refs[i % N_REFERENCES]
        ts = rng.randrange(0, 2000)
        chunk.append(f"{uuid.UUID(int=rng.getrandbits(128), version=4)}\t0\t{name}\t1\t{rng.randrange(1, 61)}"
                     f"\t150M\t*\t0\t0\t{seq}\t*\t{tables[i % len(tables)]}\tns:i:{ts + 4500}\tts:i:{ts}\n")
        if len(chunk) == 10_000:
            proc.stdin.write("".join(chunk).encode())
            chunk = []
    proc.stdin.write("".join(chunk).encode())
    proc.stdin.close()
    if proc.wait() != 0:
        raise SystemExit("samtools failed")
    tmp.rename(bam)
    return bam, fasta


WORKER = """
import json, resource, sys, time
import marrowfin
bam, fasta, offsets = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])

def timed(fn):
    u = resource.getrusage(resource.RUSAGE_SELF)
    t = time.perf_counter()
    result = fn()
    wall = time.perf_counter() - t
    v = resource.getrusage(resource.RUSAGE_SELF)
    return wall, v.ru_utime + v.ru_stime - u.ru_utime - u.ru_stime, result

scans, reads = [], None
for _ in range(2):
    reads = None  # the previous object is freed outside the timing
    wall, cpu, reads = timed(lambda: marrowfin.AnchoredReads(bam, fasta, offsets, 0, 3, orientation="time"))
    scans.append((wall, cpu))
coords = [timed(reads.coords)[:2] for _ in range(3)]
print(json.dumps({"scan": min(scans), "coords": min(coords), "records": reads.records_scanned,
                  "anchored": reads.n_anchored}))
"""


def run_pool(bam, fasta, threads):
    # numpy's BLAS threads spin while idle: keep them out of the measurement.
    env = dict(os.environ, MARROWFIN_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS="1")
    out = subprocess.run([sys.executable, "-c", WORKER, str(bam), str(fasta), json.dumps(OFFSETS)], env=env,
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def split_floor(bam, bgzf_threads, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        out = subprocess.run([str(SPLIT), str(bam), str(bgzf_threads)], check=True, capture_output=True,
                             text=True).stdout.split()
        best = min(best, float(out[1]))
    return best


def main():
    bam, fasta = fixture()
    cores = os.cpu_count()
    print(f"fixture: {N_RECORDS} records, {bam.stat().st_size / 1e6:.0f} MB compressed; {cores} logical CPUs")

    inline, one_thread = split_floor(bam, 0), split_floor(bam, 1)
    print(f"bare loop, pool 1-2 (W = 1): inflate on the reading thread {inline:.3f} s, "
          f"with one decompression thread {one_thread:.3f} s; ratio threaded/inline speed {inline / one_thread:.2f}")

    results = {n: run_pool(bam, fasta, n) for n in sorted({1, 2, 8, cores})}
    for n, r in results.items():
        (scan, scan_cpu), (coords, coords_cpu) = r["scan"], r["coords"]
        print(f"pool {n}: scan {scan:.3f} s ({r['records'] / scan / 1e6:.2f} M records/s, {scan_cpu:.2f} s CPU), "
              f"coords {coords:.3f} s ({coords_cpu:.2f} s CPU) over {r['anchored']} reads")
    # Wall-clock ratios need idle cores: on a shared machine the CPU columns
    # show whether the parallel runs did more work than the serial one.
    results = {n: {"scan": r["scan"][0], "coords": r["coords"][0]} for n, r in results.items()}

    full = results[cores]
    w = max(1, (cores + 1) // 2)
    floor = split_floor(bam, w if w > 1 else 0)
    print(f"bare loop with W = {w}: {floor:.3f} s; scan at pool {cores} / floor, records/s: "
          f"{floor / full['scan']:.2f} (target >= 0.6)")
    print(f"scan pool 8 / pool 1, records/s: {results[1]['scan'] / results[8]['scan']:.2f} (target >= 1.5)")
    print(f"coords pool {cores} / pool 1: {results[1]['coords'] / full['coords']:.2f} "
          f"(target >= {0.5 * cores:.1f})")


if __name__ == "__main__":
    main()
