"""Signal calls from Python: calibrated against raw signal on a large file,
and the cost per read on a file of one million short reads.

- get_signals_pa over every read of a large file against get_signals on the
  same reads, measured in one run (target: at most 1.6x).
- get_signals over every read of 1,000,000 reads of about 300 samples, in
  reads per second (target: at least 1.5 M reads/s), and reads(selection=...)
  of 500,000 random ids from that file (target: under 0.5 s).
Usage: bench_signal_calls.py [total samples of the large file] [short reads]
"""
import random
import sys

from common import best_of, short_reads_file, signal_file

import marrowfin


def main():
    total = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000_000
    n_short = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000

    r = marrowfin.Reader(str(signal_file(total)))
    reads = r.reads()
    samples = sum(x.num_samples for x in reads)
    r.get_signals(reads)  # warm the page cache and the locator
    t_raw, _ = best_of(lambda: r.get_signals(reads), 3)
    t_pa, _ = best_of(lambda: r.get_signals_pa(reads), 3)
    print(f"get_signals_pa: {samples / t_pa / 1e6:.0f} M samples/s vs get_signals {samples / t_raw / 1e6:.0f} "
          f"M samples/s over {len(reads):,} reads: {t_pa / t_raw:.2f}x the time (target <= 1.6x)", flush=True)

    path = short_reads_file(n_short)
    r = marrowfin.Reader(str(path))
    reads = r.reads()
    r.get_signals(reads[:1000])  # builds the locator
    t_short, _ = best_of(lambda: r.get_signals(reads), 3)
    print(f"get_signals on {len(reads):,} short reads: {t_short:.3f} s, {len(reads) / t_short / 1e6:.2f} M reads/s "
          f"(target >= 1.5 M reads/s)", flush=True)

    ids = r.read_ids()
    picks = random.Random(5).sample(ids, min(500_000, len(ids)))
    with marrowfin.Reader(str(path)) as indexed:
        t_sel, got = best_of(lambda: indexed.reads(selection=picks), 3)
    print(f"reads(selection=...) of {len(got):,} random ids: {t_sel:.3f} s (target < 0.5 s)", flush=True)


if __name__ == "__main__":
    main()
