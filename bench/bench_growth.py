"""Growth with the file: whole-file calls on a 10M-read file against the same
calls on a 1M-read file (short reads, metadata only), each on a fresh Reader.

A call that gathers rows batch by batch must stay linear in the rows: the
bar is at most 12x the 1M-read time for ten times the reads. read_ids() must
also take no longer than list(reader) on the same file.
Usage: bench_growth.py [small reads] [large reads]
"""
import gc
import sys

from common import best_of, metadata_only_file

import marrowfin


def warm(path):
    """Reads the file once so that page-cache misses are not timed."""
    with open(path, "rb") as f:
        while f.read(1 << 24):
            pass


def fresh(path, call):
    def run():
        r = marrowfin.Reader(str(path))
        out = call(r)
        n = len(out)
        del out
        return n
    return run


def index_scan(r):
    r.get_read(r.read_ids()[0])  # builds the read index by a scan (the file is above the autoindex limit)
    return [None]


CALLS = {
    "read_ids()": lambda r: r.read_ids(),
    "index scan": None,
    "reads()": lambda r: r.reads(),
    "to_dict()": lambda r: r.to_dict()["read_id"],
}


def timed(path, name, repeat):
    gc.collect()
    if name == "index scan":
        # the scan alone: read_ids() on its own is subtracted
        t_ids, _ = best_of(fresh(path, lambda r: r.read_ids()), repeat)
        t_all, _ = best_of(fresh(path, index_scan), repeat)
        return max(t_all - t_ids, 1e-9)
    t, _ = best_of(fresh(path, CALLS[name]), repeat)
    return t


def main():
    n_small = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    n_large = int(sys.argv[2]) if len(sys.argv) > 2 else 10_000_000
    small, large = metadata_only_file(n_small), metadata_only_file(n_large)
    warm(small)
    warm(large)
    scale = n_large / n_small
    bar = 1.2 * scale
    for name in CALLS:
        t_small = timed(small, name, 3)
        t_large = timed(large, name, 2)
        print(f"{name}: {t_small:.3f} s ({n_small:,} reads) vs {t_large:.3f} s ({n_large:,} reads): "
              f"{t_large / t_small:.1f}x for {scale:.0f}x the reads (target <= {bar:.0f}x)", flush=True)
    for path, n in ((small, n_small), (large, n_large)):
        t_ids = timed(path, "read_ids()", 3 if n == n_small else 2)
        t_iter, _ = best_of(fresh(path, list), 3 if n == n_small else 2)
        print(f"read_ids() vs list(reader) on {n:,} reads: {t_ids:.3f} s vs {t_iter:.3f} s: "
              f"ratio {t_ids / t_iter:.2f} (target <= 1)", flush=True)


if __name__ == "__main__":
    main()
