"""A forked child's signal decoding against its parent's, in one run.

A child made by fork() runs the library's work on its own thread (the pool
it inherits belongs to the parent's threads), so its get_signals over a whole
file takes about the single-thread time: the parent's time times the pool's
speed-up. The child's first call also pays for copying the heap pages it
shares with the parent as it writes to them.

Usage: bench_fork.py [total samples]
"""
import os
import pickle
import select
import sys
import time

from common import best_of, signal_file

import marrowfin


def measure(path):
    """The first get_signals over every read of a fresh Reader, and the best of three more."""
    reader = marrowfin.Reader(path)
    reads = reader.reads()
    t = time.perf_counter()
    reader.get_signals(reads)
    first = time.perf_counter() - t
    best, _ = best_of(lambda: reader.get_signals(reads), 3)
    return first, best


def in_child(fn, timeout=600):
    """fn() in a forked child; its result, or None when the child fails or runs past `timeout` seconds."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        try:
            os.write(w, pickle.dumps(fn()))
        finally:
            os._exit(0)
    os.close(w)
    data, deadline = b"", time.monotonic() + timeout
    while True:
        ready, _, _ = select.select([r], [], [], max(0.0, deadline - time.monotonic()))
        chunk = os.read(r, 1 << 16) if ready else None
        if not chunk:
            break
        data += chunk
    os.close(r)
    if not ready:
        os.kill(pid, 9)
    os.waitpid(pid, 0)
    return pickle.loads(data) if data else None


def main():
    total = int(sys.argv[1]) if len(sys.argv) > 1 else 50_000_000
    path = str(signal_file(total))
    reader = marrowfin.Reader(path)
    reads = reader.reads()
    samples = sum(r.num_samples for r in reads)
    reader.get_signals(reads)  # the page cache and the pool are warm

    parent_first, parent = measure(path)
    child = in_child(lambda: measure(path))
    if child is None:
        sys.exit("the forked child did not finish")
    first, best = child
    print(f"get_signals over {len(reads):,} reads ({samples / 1e6:.0f} M samples): parent {parent * 1e3:.0f} ms, "
          f"forked child {best * 1e3:.0f} ms: {best / parent:.1f}x the parent's time; first call on a fresh "
          f"Reader: parent {parent_first * 1e3:.0f} ms, child {first * 1e3:.0f} ms: {first / parent_first:.1f}x",
          flush=True)


if __name__ == "__main__":
    main()
