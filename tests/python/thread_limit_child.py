"""The calls test_thread_limit.py makes in a child process under a limit on
threads, each reduced to a digest of its result; the test makes the same call
in its own process, without the limit, for the digest to compare with.

Run as `python thread_limit_child.py CALL ARG...`: prints the digest.
"""
import ctypes
import hashlib
import sys
import threading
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


def _read_digest(parts, read):
    parts += [str(read.read_id).encode(), str(read.num_samples).encode()]


def sidecar_lookups(pod5, first):
    """What a reader finds through the sidecars beside `pod5` (its own and its
    directory's collection), after `first`: "build_index" writes its own
    sidecar anew, "parallel" makes a parallel call."""
    reader = marrowfin.Reader(pod5)
    if first == "build_index":
        reader.build_index()
    else:
        reader.get_signals(reader.reads())
    reader = marrowfin.Reader(pod5)
    ids = [str(i) for i in reader.read_ids()[::97]]
    parts = []
    for read_id in ids[:5]:
        _read_digest(parts, reader.get_read(read_id))
    for read in reader.reads(selection=ids):
        _read_digest(parts, read)
    for name in reader.annotation_names():
        parts += [f"{name}:{k}={v}".encode() for k, v in sorted(reader.annotation(name).items())]
    for name in reader.score_names():
        parts += [f"{name}:{k}={v}".encode() for k, v in sorted(reader.score(name).items())]
    parts.append(repr(reader.design()).encode())
    return _digest(parts)


def dataset(folder):
    """Reads selected from every file of `folder` through a DatasetReader, and
    their signals."""
    with marrowfin.DatasetReader(folder) as data:
        ids = [str(read.read_id) for read in list(data)[::89]]
        reads = data.reads(selection=ids)
        return _digest(part for read_id, signal in data.get_signals(reads)
                       for part in (str(read_id).encode(), signal))


def while_threads_come_and_go(call, *args):
    """`call` made while another thread keeps starting short threads, two at
    a time, as a thread pool growing and shrinking does, taking and giving
    back room."""
    stop = threading.Event()

    def churn():
        while not stop.is_set():
            started = []
            for _ in range(2):
                try:
                    t = threading.Thread(target=lambda: None)
                    t.start()
                    started.append(t)
                except RuntimeError:  # no room just now
                    pass
            for t in started:
                t.join()

    churner = threading.Thread(target=churn)
    churner.start()
    try:
        return CALLS[call](*args)
    finally:
        stop.set()
        churner.join()


def room_after(pod5):
    """Whether two threads of the program's own start at once after the first
    parallel call."""
    signals(pod5)
    release = threading.Event()
    threads = [threading.Thread(target=release.wait) for _ in range(2)]
    try:
        for t in threads:
            t.start()
        return "two started"
    except RuntimeError as e:
        return str(e)
    finally:
        release.set()
        for t in threads:
            if t.ident is not None:
                t.join()


CALLS = {"signals": signals, "span_stats": span_stats, "write": write, "anchored": anchored,
         "sidecar_lookups": sidecar_lookups, "dataset": dataset, "room_after": room_after,
         "anchored_while_room_is_taken": anchored_while_room_is_taken, "anchored_together": anchored_together}
CALLS["churn"] = while_threads_come_and_go

if __name__ == "__main__":
    print(CALLS[sys.argv[1]](*sys.argv[2:]))
