"""Two builds of the module, side by side: the same tasks timed in fresh
processes, the builds interleaved round by round (so that a load on the
machine falls on both alike), and the median of the rounds printed for each.

    python bench/compare_builds.py OLD_DIR NEW_DIR [--rounds 5] [--tasks a,b]

OLD_DIR and NEW_DIR each hold a marrowfin module (a PYTHONPATH entry). The
data is made by the project's fixture builders in a temporary directory
(MARROWFIN_BENCH_DIR keeps it between runs). Each process makes its task's
call a few times and reports the fastest, but for `first call`, which times
the first parallel call of a fresh process (the worker pool's creation).
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

HERE = Path(__file__).resolve().parent
os.environ.setdefault("MARROWFIN_BENCH_DIR", tempfile.mkdtemp(prefix="marrowfin-compare-"))
os.environ.setdefault("MARROWFIN_BENCH_BAM_RECORDS", "200000")
sys.path.insert(0, str(HERE))

import numpy as np  # noqa: E402

import bench_refine  # noqa: E402

from common import CACHE, ROOT, short_reads_file  # noqa: E402
from tools.fixtures.pod5_builder import ReadSpec, build_pod5  # noqa: E402

PRELUDE = textwrap.dedent('''
    import sys, time
    import numpy as np
    import marrowfin
    arg = sys.argv[1:]

    def best(fn, repeat=3):
        t = float("inf")
        for _ in range(repeat):
            t0 = time.perf_counter()
            fn()
            t = min(t, time.perf_counter() - t0)
        print(t)
''')

TASKS = {
    "signals 60k reads": ("reads60k", '''
        r = marrowfin.Reader(arg[0])
        reads = r.reads()
        best(lambda: r.get_signals(reads))
    '''),
    "5000 random ids": ("reads60k", '''
        r = marrowfin.Reader(arg[0])
        ids = r.read_ids()
        pick = [ids[i] for i in np.random.default_rng(5).choice(len(ids), 5000, replace=False)]
        r.get_reads(pick[:2])  # the read-id index, built once per file
        best(lambda: r.get_signals(r.reads(selection=pick)))
    '''),
    "calibrated pA 60k": ("reads60k", '''
        r = marrowfin.Reader(arg[0])
        reads = r.reads()
        best(lambda: r.get_signals_pa(reads))
    '''),
    "signals 1M short reads": ("reads1m", '''
        r = marrowfin.Reader(arg[0])
        reads = r.reads()
        best(lambda: r.get_signals(reads), 2)
    '''),
    "write 60k reads": ("writes", '''
        import os, uuid
        rng = np.random.default_rng(9)
        base = [rng.integers(-2000, 2000, size=int(rng.integers(1000, 3000))).astype(np.int16) for _ in range(500)]
        signals = [base[i % 500] for i in range(60000)]
        def write():
            path = os.path.join(arg[0], f"{uuid.uuid4()}.pod5")
            with marrowfin.Writer(path) as w:
                run = w.add_run_info(marrowfin.create_run_info("acq"))
                for a in range(0, 60000, 5000):
                    w.add_reads([marrowfin.ReadData(str(uuid.UUID(int=i + 1)), run_info_index=run)
                                 for i in range(a, a + 5000)], signals[a:a + 5000])
            os.unlink(path)
        best(write, 2)
    '''),
    "BAM scan": ("bam", '''
        best(lambda: marrowfin.AnchoredReads(arg[0], arg[1], [-6, -4, -2, 0, 2, 4, 6, 8], 0, 3,
                                             orientation="time"), 2)
    '''),
    "span_statistics_batch": (None, '''
        rng = np.random.default_rng(2)
        lengths = rng.integers(5000, 60000, size=1000)
        offsets = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int64)
        signal = rng.normal(90, 12, size=int(offsets[-1])).astype(np.float32)
        starts = (np.linspace(0, 1, 500, endpoint=False)[None, :] * (lengths[:, None] - 12)).astype(np.int64)
        spans = np.stack([starts, starts + rng.integers(8, 13, size=starts.shape)], axis=2).reshape(-1, 2)
        best(lambda: marrowfin.span_statistics_batch(signal, offsets, spans, 500, median=True, range=True,
                                                     skew=True, kurtosis=True))
    '''),
    "refine_signal_map": (None, bench_refine.INPUTS + '''
best(lambda: marrowfin.refine_signal_map(signal, start, levels, seed=1), 5)
    '''),
    "open 2000-file dataset": ("dataset", '''
        t0 = time.perf_counter()
        ds = marrowfin.DatasetReader(arg[0])
        print(time.perf_counter() - t0)
    '''),
    "first parallel call": (None, '''
        rng = np.random.default_rng(1)
        signal = rng.normal(90, 12, size=64 * 100).astype(np.float32)
        offsets = np.arange(0, 64 * 100 + 1, 100, dtype=np.int64)
        spans = np.tile(np.array([[0, 50]], dtype=np.int64), (64, 1))
        t0 = time.perf_counter()
        marrowfin.span_statistics_batch(signal, offsets, spans, 1)
        print(time.perf_counter() - t0)
    '''),
}


def make_data():
    """Arguments of each kind of task, its data made once."""
    data = {None: []}
    data["reads60k"] = [short_reads_file(60_000, 4000)]
    data["reads1m"] = [short_reads_file(1_000_000, 300)]
    writes = CACHE / "writes"
    writes.mkdir(exist_ok=True)
    data["writes"] = [writes]
    import bench_bam_scan
    data["bam"] = list(bench_bam_scan.fixture())
    many = CACHE / "dataset2000"
    if not many.exists():
        part = CACHE / "dataset2000.partial"
        part.mkdir(exist_ok=True)
        rng = np.random.default_rng(1)
        for i in range(2000):
            reads = [ReadSpec(signal=rng.integers(-100, 100, 200).astype(np.int16)) for _ in range(5)]
            build_pod5(part / f"f{i:04d}.pod5", reads)
        part.rename(many)
    data["dataset"] = [many]
    return data


def run_task(build, name, args):
    env = dict(os.environ, PYTHONPATH=str(build), OPENBLAS_NUM_THREADS="1")
    env.pop("MARROWFIN_NUM_THREADS", None)
    code = PRELUDE + textwrap.dedent(TASKS[name][1])
    done = subprocess.run([sys.executable, "-c", code, *map(str, args)], env=env, capture_output=True, text=True,
                          cwd=ROOT)
    if done.returncode != 0:
        raise SystemExit(f"{name} with {build} failed:\n{done.stderr}")
    return float(done.stdout.split()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--tasks", default=",".join(TASKS))
    a = parser.parse_args()
    names = a.tasks.split(",")
    data = make_data()
    times = {(n, b): [] for n in names for b in ("old", "new")}
    for r in range(a.rounds):
        for name in names:
            order = [("old", a.old), ("new", a.new)]
            if r % 2:
                order.reverse()
            for label, build in order:
                times[(name, label)].append(run_task(build, name, data[TASKS[name][0]]))
        print(f"round {r + 1} of {a.rounds} done", file=sys.stderr, flush=True)
    print(f"{'task':<26}{'old (ms)':>12}{'new (ms)':>12}{'new/old':>9}   spread old / new (ms)")
    for name in names:
        old, new = (statistics.median(times[(name, b)]) for b in ("old", "new"))
        spread = [f"{min(times[(name, b)]) * 1e3:.1f}-{max(times[(name, b)]) * 1e3:.1f}" for b in ("old", "new")]
        print(f"{name:<26}{old * 1e3:>12.2f}{new * 1e3:>12.2f}{new / old:>9.3f}   {spread[0]} / {spread[1]}")


if __name__ == "__main__":
    main()
