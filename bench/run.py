"""Runs every benchmark; each prints ratios against a baseline measured in the same run.

Usage (from the repository root, after `make build`): `make bench`.
Synthetic files are made once and kept in build/bench-data.
"""
import os
import pathlib
import subprocess
import sys

BENCH = pathlib.Path(__file__).resolve().parent
BUILD = BENCH.parent / "build"


def run(title, cmd):
    print(f"\n== {title} ==", flush=True)
    env = dict(os.environ, PYTHONPATH=str(BUILD / "python"))
    subprocess.run(cmd, check=True, cwd=BENCH, env=env)


def main():
    run("VBZ codec, one thread", [str(BUILD / "bench" / "bench_vbz")])
    run("Junction anchoring: scan_record against zlib, orientation votes", [str(BUILD / "bench" / "bench_anchor")])
    run("FileReader::get_signals scaling over a file of at least 1 GB", [sys.executable, "bench_scaling.py"])
    run("Reader: lookups, reads(), signals, column export", [sys.executable, "bench_reader.py"])
    run("Datasets: opening, routing, signals", [sys.executable, "bench_dataset.py"])
    run("Sidecars: persisted index, hints, full load, lookups, build_index", [sys.executable, "bench_sidecar.py"])
    run("Signal statistics: normalisation, span statistics, k-mer tables", [sys.executable, "bench_signal.py"])
    run("Whole-file calls, 1M against 10M reads", [sys.executable, "bench_growth.py"])
    run("Signal calls: calibrated against raw, and 1M short reads", [sys.executable, "bench_signal_calls.py"])
    run("Forked child: get_signals on the child's own thread against the parent's pool", [sys.executable, "bench_fork.py"])
    run("Map refinement: DP kernels and band-cell cost", [str(BUILD / "bench" / "bench_refine")])
    run("refine_signal_map: default against scalar DP back end", [sys.executable, "bench_refine.py"])
    run("refine_signal_map against synthetic truth: default dwell target against the median dwell",
        [sys.executable, "bench_refine_truth.py"])
    run("BAM scan and coords: pool scaling against the bare BGZF floor", [sys.executable, "bench_bam_scan.py"])
    run("AnchoredReads: index_pod5 scaling, extract against get_signals_pa, storage order", [sys.executable, "bench_extract.py"])
    run("POD5 writing: signal batches, framing, adding reads, Writer", [sys.executable, "bench_writer.py"])


if __name__ == "__main__":
    main()
