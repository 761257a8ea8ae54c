"""Signal statistics benchmarks: mad_normalize, span_statistics (one read and a
parallel batch), KmerTable.from_file.

Every figure is a ratio against a baseline measured in the same run.
Usage: bench_signal.py [--batch-only-threads N]   (the second form is internal)
"""
import itertools
import os
import resource
import subprocess
import sys
import time

import numpy as np
import scipy.stats

from common import CACHE, best_of

import marrowfin


def report(name, ours, theirs, target):
    print(f"{name}: {ours * 1e3:.2f} ms vs {theirs * 1e3:.2f} ms: ratio {theirs / ours:.2f} (target >= {target})",
          flush=True)


def bench_mad_normalize():
    x = np.random.default_rng(0).normal(500, 60, size=10_000_000).astype(np.float32)

    def numpy_ref():
        m = np.median(x)
        mad = np.median(np.abs(x - m))
        return (x - m) / (np.float32(1.4826) * mad)

    t_np, _ = best_of(numpy_ref)
    t_ours, _ = best_of(lambda: marrowfin.mad_normalize(x))
    report("mad_normalize, 10M samples vs numpy median/MAD", t_ours, t_np, 1)


def one_read_case(seed=1):
    rng = np.random.default_rng(seed)
    lengths = rng.integers(5, 16, size=100_000)  # ~10 samples, ~1M in all
    starts = np.concatenate([[0], np.cumsum(lengths)[:-1]])
    spans = np.stack([starts, starts + lengths], axis=1).astype(np.int64)
    x = rng.normal(90, 12, size=int(spans[-1, 1])).astype(np.float32)
    return x, spans


def bench_span_statistics():
    x, spans = one_read_case()
    s, e = spans[:, 0], spans[:, 1]

    def cumsum_ref():
        xd = x.astype(np.float64)
        c1 = np.concatenate([[0.0], np.cumsum(xd)])
        c2 = np.concatenate([[0.0], np.cumsum(xd * xd)])
        n = (e - s).astype(np.float64)
        mean = (c1[e] - c1[s]) / n
        var = (c2[e] - c2[s]) / n - mean * mean
        return n.astype(np.float32), mean.astype(np.float32), np.sqrt(np.maximum(var, 0)).astype(np.float32)

    t_np, _ = best_of(cumsum_ref, 5)
    t_ours, _ = best_of(lambda: marrowfin.span_statistics(x, spans), 5)
    report(f"span_statistics (dwell, mean, sd), {len(x) / 1e6:.1f}M samples, 100k spans vs numpy cumsum", t_ours, t_np, 3)

    sub = spans[:2_000]

    def loop_ref():
        out = []
        for a, b in sub:
            seg = x[a:b]
            out.append((b - a, seg.mean(), seg.std(), np.median(seg), np.ptp(seg),
                        scipy.stats.skew(seg, bias=True), scipy.stats.kurtosis(seg, bias=True)))
        return out

    t_loop, _ = best_of(loop_ref, 1)
    t_loop *= len(spans) / len(sub)
    t_all, _ = best_of(lambda: marrowfin.span_statistics(x, spans, median=True, range=True, skew=True,
                                                         kurtosis=True), 3)
    report("span_statistics, all 7 columns vs per-span numpy/scipy loop (2k spans timed, scaled)", t_all, t_loop,
           30)


def batch_case(seed=2, n_reads=2_000, spans_per_read=1_000):
    rng = np.random.default_rng(seed)
    lengths = rng.integers(5_000, 200_000, size=n_reads)
    offsets = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int64)
    signal = rng.normal(90, 12, size=int(offsets[-1])).astype(np.float32)
    # Spans of ~10 samples spread over each whole read.
    frac = np.linspace(0, 1, spans_per_read, endpoint=False)
    starts = (frac[None, :] * (lengths[:, None] - 12)).astype(np.int64)
    widths = rng.integers(8, 13, size=starts.shape)
    spans = np.stack([starts, starts + widths], axis=2).reshape(-1, 2)
    return signal, offsets, spans, spans_per_read


BATCH_MODES = {
    "base columns": dict(),
    "mad_floor and all columns": dict(mad_floor=0.1, median=True, range=True, skew=True, kurtosis=True),
}


def time_batch(case):
    """Best wall time per mode, and the process CPU time over wall time of all runs (how many cores
    the runs actually had: on a loaded machine fewer than the pool's threads)."""
    signal, offsets, spans, k = case
    times, cpu, wall = {}, 0.0, 0.0
    for name, kw in BATCH_MODES.items():
        c0, w0 = resource.getrusage(resource.RUSAGE_SELF).ru_utime, time.perf_counter()
        times[name] = best_of(lambda: marrowfin.span_statistics_batch(signal, offsets, spans, k, **kw), 3)[0]
        cpu += resource.getrusage(resource.RUSAGE_SELF).ru_utime - c0
        wall += time.perf_counter() - w0
    return times, cpu / wall


def bench_batch():
    case = batch_case()
    many, cores_used = time_batch(case)
    del case
    env = dict(os.environ, MARROWFIN_NUM_THREADS="1")
    out = subprocess.run([sys.executable, __file__, "--batch-one-thread"], env=env, check=True,
                         capture_output=True, text=True).stdout
    one = {line.split("=")[0]: float(line.split("=")[1]) for line in out.splitlines() if "=" in line}
    cores = os.cpu_count()
    for name, target in [("mad_floor and all columns", 0.6), ("base columns", 0.5)]:
        speedup = one[name] / many[name]
        print(f"span_statistics_batch, 2000 reads of 5k-200k samples, {name}: {many[name] * 1e3:.0f} ms on "
              f"{cores} threads vs {one[name] * 1e3:.0f} ms on 1: speed-up {speedup:.2f} = "
              f"{speedup / cores:.2f} x cores (target >= {target} x cores); "
              f"{speedup / cores_used:.2f} x the cores the runs had", flush=True)
    print(f"  (CPU time / wall time of the many-thread runs: {cores_used:.2f}; load average "
          f"{os.getloadavg()[0]:.1f} on {cores} cores)")


def bench_kmer_table():
    CACHE.mkdir(parents=True, exist_ok=True)
    path = CACHE / "levels_9mer.txt"
    if not path.exists():
        rng = np.random.default_rng(3)
        kmers = ("".join(p) for p in itertools.product("ACGT", repeat=9))
        path.write_text("".join(f"{k}\t{v:.5f}\n" for k, v in zip(kmers, rng.normal(90, 12, size=4 ** 9))))

    def python_loop():
        table = {}
        with open(path) as f:
            for line in f:
                kmer, level = line.rstrip("\n").split("\t")
                table[kmer] = float(level)
        return table

    t_py, _ = best_of(python_loop, 5)
    t_ours, _ = best_of(lambda: marrowfin.KmerTable.from_file(path), 5)
    report("KmerTable.from_file, 9-mer table (262,144 lines) vs Python dict loop", t_ours, t_py, 3)


def main():
    if sys.argv[1:] == ["--batch-one-thread"]:
        for name, t in time_batch(batch_case())[0].items():
            print(f"{name}={t}")
        return
    bench_mad_normalize()
    bench_span_statistics()
    bench_kmer_table()
    bench_batch()


if __name__ == "__main__":
    main()
