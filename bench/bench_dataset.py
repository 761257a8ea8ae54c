"""Dataset benchmarks, each a ratio measured within one run.

1. Opening a directory of 1,000 small POD5 files: the full worker pool
   against MARROWFIN_NUM_THREADS=1, each in a fresh process (the reader
   cache is per process). Target: speed-up >= 0.5 x cores.
2. Building the routing map for 100,000 against 1,000,000 reads over 100
   files. Target: time ratio <= 12.
3. DatasetReader.get_signals over every read of a dataset against
   Reader.get_signals over the same reads in one file. Target: the dataset
   keeps >= 80% of the single file's throughput.

Run with the module importable, e.g.
    PYTHONPATH=build/python .venv/bin/python bench/bench_dataset.py
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
import uuid
from pathlib import Path

import numpy as np
import pyarrow as pa

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from tools.fixtures.pod5_builder import ReadSpec, build_pod5, make_reads_batch  # noqa: E402


def best_of(fn, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times), statistics.median(times)


# --- 1. opening many small files ---------------------------------------------

OPEN_SNIPPET = """
import sys, time, marrowfin
t0 = time.perf_counter()
ds = marrowfin.DatasetReader(sys.argv[1])
t1 = time.perf_counter()
assert ds.file_count == int(sys.argv[2])
print(t1 - t0)
"""


def open_in_fresh_process(directory, files, threads):
    env = dict(os.environ)
    env.pop("MARROWFIN_NUM_THREADS", None)
    if threads is not None:
        env["MARROWFIN_NUM_THREADS"] = str(threads)
    out = subprocess.run([sys.executable, "-c", OPEN_SNIPPET, str(directory), str(files)], env=env,
                         capture_output=True, text=True, check=True)
    return float(out.stdout.strip())


def bench_open(work, files, repeat):
    directory = work / "many"
    directory.mkdir()
    rng = np.random.default_rng(1)
    for i in range(files):
        reads = [ReadSpec(signal=rng.integers(-100, 100, 200).astype(np.int16)) for _ in range(5)]
        build_pod5(directory / f"f{i:04d}.pod5", reads)
    open_in_fresh_process(directory, files, None)  # warm the page cache
    serial = min(open_in_fresh_process(directory, files, 1) for _ in range(repeat))
    pooled = min(open_in_fresh_process(directory, files, None) for _ in range(repeat))
    cores = os.cpu_count() or 1
    speedup = serial / pooled
    print(f"open {files} files: 1 thread {serial * 1e3:.1f} ms, pool of {cores} {pooled * 1e3:.1f} ms, "
          f"speed-up {speedup:.2f}x (target >= {0.5 * cores:.1f}x)")
    return speedup >= 0.5 * cores


# --- 2. routing map -------------------------------------------------------------


def write_id_only_files(directory, files, reads_per_file):
    """Files of reads without samples: only the reads table matters here."""
    template = make_reads_batch([ReadSpec() for _ in range(reads_per_file)], [[] for _ in range(reads_per_file)])
    column = template.schema.get_field_index("read_id")
    for i in range(files):
        ids = pa.array([uuid.uuid4().bytes for _ in range(reads_per_file)], type=pa.binary(16))
        batch = template.set_column(column, template.schema.field(column), ids)
        build_pod5(directory / f"r{i:03d}.pod5", [], reads_batches=[batch])


def bench_routing(work, repeat, small_total=100_000, large_total=1_000_000, files=100):
    import marrowfin

    timings = {}
    for total in (small_total, large_total):
        directory = work / f"routing-{total}"
        directory.mkdir()
        write_id_only_files(directory, files, total // files)

        def route():
            ds = marrowfin.DatasetReader(directory)  # cached readers: opening is cheap
            t0 = time.perf_counter()
            ds.get_signals([])  # builds the routing map
            return time.perf_counter() - t0

        route()
        timings[total] = min(route() for _ in range(repeat))
    ratio = timings[large_total] / timings[small_total]
    print(f"routing map over {files} files: {small_total:,} reads {timings[small_total] * 1e3:.1f} ms, "
          f"{large_total:,} reads {timings[large_total] * 1e3:.1f} ms, ratio {ratio:.2f} (target <= 12)")
    return ratio <= 12


# --- 3. signals across files --------------------------------------------------------


def bench_signals(work, repeat, reads_total=20_000, files=10, samples=4_000):
    import marrowfin

    rng = np.random.default_rng(3)
    reads = []
    for _ in range(reads_total):
        walk = np.cumsum(rng.integers(-20, 21, samples)).astype(np.int64)
        reads.append(ReadSpec(signal=np.clip(walk + 500, -32768, 32767).astype(np.int16)))
    single_path = work / "single" / "all.pod5"
    single_path.parent.mkdir(parents=True)
    build_pod5(single_path, reads)
    per = reads_total // files
    (work / "split").mkdir()
    for i in range(files):
        build_pod5(work / "split" / f"part{i:02d}.pod5", reads[i * per:(i + 1) * per])

    reader = marrowfin.Reader(str(single_path))
    single_reads = reader.reads()
    ds = marrowfin.DatasetReader(work / "split")
    ds_reads = ds.reads()
    assert [r.read_id for r in ds_reads] == [r.read_id for r in single_reads]
    ds.get_signals(ds_reads[:10])  # routing map and locators built before timing
    reader.get_signals(single_reads[:10])

    t_single, _ = best_of(lambda: reader.get_signals(single_reads), repeat)
    t_dataset, _ = best_of(lambda: ds.get_signals(ds_reads), repeat)
    share = t_single / t_dataset
    mb = reads_total * samples * 2 / 1e6
    print(f"get_signals over {reads_total:,} reads ({mb:.0f} MB of samples): one file {t_single * 1e3:.1f} ms, "
          f"{files} files {t_dataset * 1e3:.1f} ms, dataset at {share * 100:.0f}% of one file (target >= 80%)")
    return share >= 0.8


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--only", choices=["open", "routing", "signals"])
    args = parser.parse_args()
    results = {}
    with tempfile.TemporaryDirectory(prefix="mf-bench-dataset-") as tmp:
        work = Path(tmp)
        if args.only in (None, "open"):
            results["open"] = bench_open(work, 1000, args.repeat)
        if args.only in (None, "routing"):
            results["routing"] = bench_routing(work, args.repeat)
        if args.only in (None, "signals"):
            results["signals"] = bench_signals(work, args.repeat)
    print("targets met: " + ", ".join(f"{k}={'yes' if v else 'NO'}" for k, v in results.items()))


if __name__ == "__main__":
    main()
