"""Reader benchmarks: index lookups, reads(), get_signals, column export.

Every figure is a ratio against a baseline measured in the same run.
Usage: bench_reader.py [total signal samples of the signal file]
"""
import random
import subprocess
import sys

import pyarrow.ipc as ipc

from common import ROOT, best_of, metadata_only_file, pb, signal_file

import marrowfin

FIELDS = ["read_id", "read_number", "start_sample", "channel", "well", "pore_type", "calibration_offset",
          "calibration_scale", "median_before", "end_reason", "end_reason_forced", "run_info_index",
          "num_minknow_events", "num_samples", "tracked_scaling_scale", "tracked_scaling_shift",
          "predicted_scaling_scale", "predicted_scaling_shift", "num_reads_since_mux_change",
          "time_since_mux_change", "open_pore_level", "expected_open_pore_level", "selected_read_level"]


def lookup_per_call(path, n=20_000):
    r = marrowfin.Reader(str(path))
    ids = r.read_ids()
    r.get_read(ids[0])  # builds the index once
    picks = [random.choice(ids) for _ in range(n)]
    t, _ = best_of(lambda: [r.get_read(i) for i in picks])
    return t / n


def main():
    small, big = metadata_only_file(10_000), metadata_only_file(1_000_000)
    t_small, t_big = lookup_per_call(small), lookup_per_call(big)
    print(f"get_read: {t_small * 1e6:.1f} us/lookup (10k reads) vs {t_big * 1e6:.1f} us (1M reads): "
          f"ratio {t_big / t_small:.2f} (target <= 2)")

    r = marrowfin.Reader(str(big))
    t_reads, reads = best_of(r.reads, 2)
    data = big.read_bytes()
    off, length = pb.table_span(data, "reads")
    t_pa, _ = best_of(lambda: ipc.open_file(memoryview(data)[off:off + length]).read_all().to_pylist(), 2)
    print(f"reads(): {len(reads) / t_reads / 1e6:.2f} M reads/s vs pyarrow to_pylist "
          f"{len(reads) / t_pa / 1e6:.2f} M rows/s: ratio {t_pa / t_reads:.2f} (target >= 1)")

    t_dict, _ = best_of(lambda: marrowfin.Reader(str(big)).to_dict(), 2)

    def by_hand():
        rs = marrowfin.Reader(str(big)).reads()
        return {f: [getattr(x, f) for x in rs] for f in FIELDS}
    t_hand, _ = best_of(by_hand, 1)
    print(f"to_dict(): {t_dict:.3f} s vs a dict from reads() {t_hand:.3f} s: {t_hand / t_dict:.1f}x (target >= 5)")
    import pandas as pd
    t_pd, _ = best_of(lambda: marrowfin.Reader(str(big)).to_pandas(), 2)
    t_manual, _ = best_of(lambda: pd.DataFrame(marrowfin.Reader(str(big)).to_dict()), 2)
    print(f"to_pandas(): {t_pd:.3f} s vs to_dict()+DataFrame {t_manual:.3f} s: ratio {t_pd / t_manual:.2f} "
          f"(target <= 1.5)")

    sig = signal_file(int(sys.argv[1]) if len(sys.argv) > 1 else 200_000_000)
    r = marrowfin.Reader(str(sig))
    reads = r.reads()
    samples = sum(x.num_samples for x in reads)
    t_py, _ = best_of(lambda: r.get_signals(reads), 3)
    exe = ROOT / "build" / "bench" / "bench_signals"
    out = subprocess.run([str(exe), str(sig)], capture_output=True, text=True, check=True).stdout
    t_cpp = float(out.split()[0])
    print(f"Reader.get_signals: {samples / t_py / 1e6:.0f} M samples/s vs C++ get_signals "
          f"{samples / t_cpp / 1e6:.0f} M samples/s: {t_cpp / t_py * 100:.0f}% (target >= 90%)")
    t_prefix, _ = best_of(lambda: r.get_signals(reads, max_samples=1000), 3)
    print(f"Reader.get_signals, first 1,000 samples of each read: {t_prefix * 1e3:.1f} ms vs whole reads "
          f"{t_py * 1e3:.1f} ms: ratio {t_prefix / t_py:.3f}")


if __name__ == "__main__":
    main()
