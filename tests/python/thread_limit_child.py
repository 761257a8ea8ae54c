"""The calls test_thread_limit.py makes in a child process under a limit on
threads, each reduced to a digest of its result; the test makes the same call
in its own process, without the limit, for the digest to compare with.

Run as `python thread_limit_child.py CALL ARG...`: prints the digest.
"""
import ctypes
import hashlib
import sys
import uuid
from pathlib import Path

import numpy as np

import marrowfin


def _digest(parts):
    h = hashlib.sha256()
    for p in parts:
        h.update(p if isinstance(p, bytes) else np.ascontiguousarray(p).tobytes())
    return h.hexdigest()


def signals(pod5):
    reader = marrowfin.Reader(pod5)
    pairs = reader.get_signals(reader.reads())
    return _digest(part for read_id, signal in pairs for part in (str(read_id).encode(), signal))


def span_inputs(n_reads=3000, spans_per_read=20):
    rng = np.random.default_rng(11)
    lengths = rng.integers(0, 400, size=n_reads)
    offsets = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int64)
    signal = rng.normal(80, 12, size=int(offsets[-1])).astype(np.float32)
    starts = rng.integers(0, 400, size=n_reads * spans_per_read)
    spans = np.stack([starts, starts + rng.integers(1, 30, size=len(starts))], axis=1).astype(np.int64)
    return signal, offsets, spans, spans_per_read


def span_stats():
    signal, offsets, spans, k = span_inputs()
    out = marrowfin.span_statistics_batch(signal, offsets, spans, k, 0.2, median=True, range=True, skew=True,
                                          kurtosis=True)
    return _digest(out)


def written_reads():
    rng = np.random.default_rng(3)
    ids = [str(uuid.UUID(int=i + 1)) for i in range(50)]
    return ids, [rng.integers(-2000, 2000, size=int(rng.integers(100, 20000))).astype(np.int16) for _ in ids]


def write(out):
    ids, signals_ = written_reads()
    with marrowfin.Writer(out) as writer:
        run = writer.add_run_info(marrowfin.create_run_info("acq"))
        writer.add_reads([marrowfin.ReadData(i, run_info_index=run) for i in ids], signals_)
    return "written"


def anchored(bam, fasta, motif_offset):
    reads = marrowfin.AnchoredReads(bam, fasta, [-2, 0, 3], 0, int(motif_offset), orientation="time")
    coords = reads.coords()
    return _digest(part for key in sorted(coords) for part in (key.encode(), coords[key]))


def anchored_while_room_is_taken(room_taker, bam, fasta, motif_offset, scans):
    """The scan `scans` times while a thread started by `room_taker` (the
    shared library built from room_taker.c) keeps taking the room; the first
    scan, before that, brings up the worker pool."""
    first = anchored(bam, fasta, motif_offset)
    taker = ctypes.CDLL(room_taker)
    assert taker.start_taking_room() == 0
    try:
        results = {anchored(bam, fasta, motif_offset) for _ in range(int(scans))}
    finally:
        taker.stop_taking_room()
    return first if results == {first} else f"differs: {sorted(results)}"


def anchored_together(bam, fasta, motif_offset, scans):
    """The scan `scans` times once the parent says "go" on stdin, as the
    other processes it started do; the first scan, before that, brings up
    the worker pool."""
    first = anchored(bam, fasta, motif_offset)
    print("ready", flush=True)
    sys.stdin.readline()
    results = {anchored(bam, fasta, motif_offset) for _ in range(int(scans))}
    return first if results == {first} else f"differs: {sorted(results)}"


CALLS = {"signals": signals, "span_stats": span_stats, "write": write, "anchored": anchored,
         "anchored_while_room_is_taken": anchored_while_room_is_taken, "anchored_together": anchored_together}

if __name__ == "__main__":
    print(CALLS[sys.argv[1]](*sys.argv[2:]))
