"""POD5 writing: the C++ writer's throughput and memory (bench_writer modes) and
the Python Writer against it, each as ratios measured in this run.

Targets: signal batches >= 0.7 x plain 16 MiB writes; framer >= 0.9 x Arrow's
stock writer; peak RSS streaming 2 GB <= 64 MiB + 2 batches; add_reads >= 0.8 x
vbz_compress alone as a parallel map; speed-up over one thread >= 0.6 x cores
(also for one 50 M-sample read); add_read one by one on one thread <= 1.15 x
vbz_compress; Writer.add_reads in calls of 1,000 reads >= 0.9 x
FileWriter::add_reads; peak RSS of a 2 GB write in calls of ~100 MB within one
call's input and chunks, the 16 MiB buffer, one batch and the reads columns.
"""
import os
import subprocess
import sys
import time
import uuid

import numpy as np

from common import CACHE, ROOT

import marrowfin

BIN = ROOT / "build" / "bench" / "bench_writer"


def run(*args, threads=None):
    env = dict(os.environ)
    out = subprocess.run([str(BIN), *map(str, args)], check=True, capture_output=True, text=True, env=env).stdout
    return {k: float(v) for k, v in (line.split() for line in out.splitlines())}


def signal_pool(n, seed=3):
    """A random walk of levels with noise and rare spikes, like nanopore signal."""
    rng = np.random.default_rng(seed)
    dwell = rng.integers(3, 41, size=n // 3)
    steps = rng.normal(0, 60, size=dwell.size)
    levels = np.clip(500 + np.cumsum(steps), -2000, 3000)
    walk = np.repeat(levels, dwell)[:n]
    walk = walk + rng.normal(0, 12, size=walk.size) + (rng.integers(0, 1000, size=walk.size) == 0) * 4000
    return walk.astype(np.int16)


def python_write(pool, total_samples, path, reads_per_call=1000, bytes_per_call=None):
    """Writer.add_reads over windows of the pool, the ReadData objects made
    beforehand; returns (seconds, peak RSS growth in MiB)."""
    rng = np.random.default_rng(7)
    lengths, made = [], 0
    while made < total_samples:
        lengths.append(int(rng.integers(5000, 200_001)))
        made += lengths[-1]
    starts = rng.integers(0, pool.size - 200_001, size=len(lengths))
    calls, i = [], 0
    while i < len(lengths):
        j, size = i, 0
        while j < len(lengths) and (j - i < reads_per_call if bytes_per_call is None else size < bytes_per_call):
            size += 2 * lengths[j]
            j += 1
        calls.append((i, j))
        i = j
    reads = [marrowfin.ReadData(str(uuid.UUID(int=k + 1)), read_number=k, num_samples=lengths[k])
             for k in range(len(lengths))]
    signals = [pool[starts[k]:starts[k] + lengths[k]] for k in range(len(lengths))]
    rss0 = current_rss_mib()
    t = time.perf_counter()
    with marrowfin.Writer(path) as w:
        w.add_run_info(marrowfin.create_run_info("bench"))
        for i, j in calls:
            w.add_reads(reads[i:j], signals[i:j])
    seconds = time.perf_counter() - t
    return seconds, peak_rss_mib() - rss0


def peak_rss_mib():
    # VmHWM belongs to this address space; ru_maxrss would carry the parent's
    # peak across fork and exec.
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def current_rss_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def main():
    CACHE.mkdir(parents=True, exist_ok=True)
    cores = os.cpu_count()
    print(f"machine: {cores} logical CPUs, load average {os.getloadavg()[0]:.1f}")

    s = run("stream", CACHE, 2)
    print(f"signal batches, {s['stream_bytes'] / 1e9:.1f} GB of ready VBZ chunks: "
          f"{s['stream_bytes'] / s['stream_seconds'] / 1e6:.0f} MB/s vs plain 16 MiB writes "
          f"{s['stream_bytes'] / s['plain_seconds'] / 1e6:.0f} MB/s -> ratio {s['plain_seconds'] / s['stream_seconds']:.2f} (>= 0.7)")
    print(f"peak RSS growth while streaming: {s['rss_growth_mib']:.1f} MiB "
          f"(bound 64 MiB + 2 batches = {64 + 2 * s['batch_mib']:.1f} MiB)")

    f = run("framer", 256)
    print(f"framer, {f['framer_bytes'] / 1e6:.0f} MB table into memory: ours {f['framer_seconds']:.4f} s, "
          f"stock MakeFileWriter {f['stock_seconds']:.4f} s -> ratio {f['stock_seconds'] / f['framer_seconds']:.2f} (>= 0.9)")

    pool = signal_pool(32 << 20)
    pool_path = CACHE / "writer_pool.i16"
    pool.tofile(pool_path)
    many = run("reads", CACHE, 1, 0, pool_path)
    one = run("reads", CACHE, 1, 1, pool_path)
    n = many["reads_samples"]
    print(f"add_reads over {2 * n / 1e9:.1f} GB, {int(many['threads'])} threads: "
          f"{2 * n / many['add_reads_seconds'] / 1e6:.0f} MB/s written and closed vs vbz_compress map "
          f"{2 * n / many['map_seconds'] / 1e6:.0f} MB/s -> ratio {many['map_seconds'] / many['add_reads_seconds']:.2f} (>= 0.8)")
    speedup = one["add_reads_seconds"] / many["add_reads_seconds"]
    long_speedup = one["long_read_seconds"] / many["long_read_seconds"]
    print(f"speed-up over MARROWFIN_NUM_THREADS=1: {speedup:.1f} (>= {0.6 * cores:.1f}); "
          f"one 50 M-sample read: {long_speedup:.1f}")
    print(f"add_read one by one on one thread / vbz_compress alone: "
          f"{one['serial_add_read_seconds'] / one['serial_vbz_seconds']:.2f} (<= 1.15)")

    seconds, _ = python_write(pool, n, CACHE / "py_writer.pod5")
    print(f"Writer.add_reads from Python in calls of 1,000 reads: {2 * n / seconds / 1e6:.0f} MB/s vs "
          f"FileWriter::add_reads {2 * n / many['add_reads_seconds'] / 1e6:.0f} MB/s -> ratio "
          f"{many['add_reads_seconds'] / seconds:.2f} (>= 0.9)")
    os.remove(CACHE / "py_writer.pod5")

    code = (
        "import sys; sys.path.insert(0, %r); import bench_writer as b, numpy as np; "
        "pool = np.fromfile(%r, dtype=np.int16); s, g = b.python_write(pool, 1_000_000_000, %r, bytes_per_call=100_000_000); "
        "print(g)"
    ) % (str(ROOT / "bench"), str(pool_path), str(CACHE / "rss.pod5"))
    growth = float(subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True,
                                  env=dict(os.environ)).stdout.split()[-1])
    os.remove(CACHE / "rss.pod5")
    # One call: 100 MB of copied input, its chunks (~40 %), the 16 MiB buffer,
    # the batch being written, up to 16 MiB of queued batches and the reads
    # columns.
    bound = 100 + 40 + 16 + 8 + 16 + 1
    print(f"peak RSS growth of a 2 GB write in calls of ~100 MB: {growth:.0f} MiB (about {bound} MiB expected)")


if __name__ == "__main__":
    main()
