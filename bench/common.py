"""Shared helpers for the benchmark scripts: synthetic POD5 files and timing."""
import os
import pathlib
import sys
import time
import uuid

# numpy's BLAS threads spin for a while after start-up, taking cores from
# the worker pool being measured; nothing here uses BLAS.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import pyarrow as pa  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

from tools.fixtures import pod5_builder as pb  # noqa: E402

CACHE = pathlib.Path(os.environ.get("MARROWFIN_BENCH_DIR", ROOT / "build" / "bench-data"))


def best_of(fn, repeat=3):
    """Smallest wall time of `repeat` runs (seconds) and the last result."""
    best, result = float("inf"), None
    for _ in range(repeat):
        t = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t)
    return best, result


def metadata_only_file(n_reads, batch=10_000, seed=0):
    """A POD5 file of `n_reads` reads without signal rows, built column-wise."""
    CACHE.mkdir(parents=True, exist_ok=True)
    path = CACHE / f"meta_{n_reads}.pod5"
    if path.exists():
        return path
    rng = np.random.default_rng(seed)
    ids = rng.integers(0, 2**63, size=(n_reads, 2), dtype=np.int64).view(np.uint8).reshape(n_reads, 16)
    schema = pb.reads_schema()
    batches = []
    for a in range(0, n_reads, batch):
        b = min(n_reads, a + batch)
        n = b - a
        cols = {
            "read_id": pa.FixedSizeBinaryArray.from_buffers(pa.binary(16), n, [None, pa.py_buffer(ids[a:b].tobytes())]),
            "signal": pa.ListArray.from_arrays(pa.array(np.zeros(n + 1, dtype=np.int32)), pa.array([], pa.uint64())),
            "read_number": pa.array(np.arange(a, b, dtype=np.uint32)),
            "start": pa.array(rng.integers(0, 2**40, size=n, dtype=np.uint64)),
            "median_before": pa.array(rng.random(n, dtype=np.float32)),
            "num_minknow_events": pa.array(np.zeros(n, dtype=np.uint64)),
            "num_samples": pa.array(rng.integers(1000, 100000, size=n, dtype=np.uint64)),
            "channel": pa.array(rng.integers(1, 3000, size=n).astype(np.uint16)),
            "well": pa.array(rng.integers(1, 5, size=n).astype(np.uint8)),
            "pore_type": pa.DictionaryArray.from_arrays(pa.array(np.zeros(n, dtype=np.int16)), pa.array(["not_set"])),
            "calibration_offset": pa.array(np.full(n, -240.0, dtype=np.float32)),
            "calibration_scale": pa.array(np.full(n, 0.18, dtype=np.float32)),
            "end_reason": pa.DictionaryArray.from_arrays(pa.array(rng.integers(0, 2, size=n).astype(np.int16)),
                                                         pa.array(["unknown", "signal_positive"])),
            "end_reason_forced": pa.array(rng.random(n) < 0.5),
            "run_info": pa.DictionaryArray.from_arrays(pa.array(np.zeros(n, dtype=np.int16)), pa.array(["acq0"])),
            "num_reads_since_mux_change": pa.array(np.zeros(n, dtype=np.uint32)),
        }
        arrays = [cols[f.name] if f.name in cols else pa.array(np.ones(n, dtype=np.float32)) for f in schema]
        arrays = [arr.cast(f.type) if arr.type != f.type else arr for arr, f in zip(arrays, schema)]
        batches.append(pa.RecordBatch.from_arrays(arrays, schema=schema))
    pb.build_pod5(path, [], reads_batches=batches, include_signal=False)
    return path


def random_walk(n, rng):
    steps = rng.normal(0, 8, size=n).round().astype(np.int32)
    walk = np.cumsum(steps) + 500
    noise = rng.integers(-3, 4, size=n)
    return np.clip(walk + noise, -32768, 32767).astype(np.int16)


def signal_file(total_samples, seed=1, name=None):
    """A POD5 file of random-walk reads (5k-200k samples) up to `total_samples`."""
    CACHE.mkdir(parents=True, exist_ok=True)
    path = CACHE / (name or f"signal_{total_samples}.pod5")
    if path.exists():
        return path
    rng = np.random.default_rng(seed)
    reads, have = [], 0
    while have < total_samples:
        n = int(rng.integers(5_000, 200_000))
        reads.append(pb.ReadSpec(read_id=str(uuid.UUID(int=int(rng.integers(1, 2**63)))), signal=random_walk(n, rng),
                                 calibration_offset=-240.0, calibration_scale=0.18))
        have += n
    pb.build_pod5(path, reads, signal_batch_size=100, read_batch_size=1000)
    return path


def large_signal_file(min_bytes=1_100_000_000, base_samples=100_000_000, seed=2):
    """A POD5 file of at least `min_bytes`: a base set of random-walk reads
    (5k-200k samples) encoded once, repeated under fresh read ids until the
    file is large enough. Decoding work per read is that of real signal."""
    import pyarrow.ipc as ipc

    CACHE.mkdir(parents=True, exist_ok=True)
    path = CACHE / f"large_{min_bytes}.pod5"
    if path.exists():
        return path
    rng = np.random.default_rng(seed)
    base, have = [], 0
    while have < base_samples:
        n = int(rng.integers(5_000, 200_000))
        base.append(pb.ReadSpec(signal=random_walk(n, rng), calibration_offset=-240.0, calibration_scale=0.18))
        have += n
    rows, per_read = pb.chunk_reads(base)
    base_bytes = sum(len(p) for _, p, _ in rows)
    copies = max(1, -(-min_bytes // base_bytes))
    meta = pb.pod5_schema_metadata(str(uuid.uuid4()), "marrowfin-bench", "0.3.44")
    sig_sink, reads, signal_rows = pa.BufferOutputStream(), [], []
    with ipc.new_file(sig_sink, pb.signal_schema().with_metadata(meta)) as writer:
        row = 0
        for _ in range(copies):
            ids = {r.read_id: str(uuid.UUID(bytes=rng.bytes(16), version=4)) for r in base}
            batch_rows = [(ids[rid], payload, n) for rid, payload, n in rows]
            for a in range(0, len(batch_rows), 100):
                writer.write_batch(pb.make_signal_batch(batch_rows[a:a + 100], schema_metadata=meta))
            for r, mine in zip(base, per_read):
                reads.append(pb.ReadSpec(read_id=ids[r.read_id], num_samples=len(r.signal),
                                         calibration_offset=-240.0, calibration_scale=0.18))
                signal_rows.append([row + i for i in mine])
            row += len(rows)
    reads_batches = [pb.make_reads_batch(reads[a:a + 1000], signal_rows[a:a + 1000], schema_metadata=meta,
                                         pore_type_dictionary=["not_set"], end_reason_dictionary=["unknown"],
                                         run_info_dictionary=["acq0"])
                     for a in range(0, len(reads), 1000)]
    data = pb.assemble_pod5(sig_sink.getvalue().to_pybytes(),
                            pb.ipc_file_bytes(pb.make_run_info_batch([pb.RunInfoSpec()], meta)),
                            pb.ipc_file_bytes(reads_batches))
    path.write_bytes(data)
    return path


def short_reads_file(n_reads=1_000_000, samples=300, seed=3):
    """A POD5 file of `n_reads` reads of about `samples` samples each (one
    signal row per read): a base set of random-walk reads encoded once and
    repeated under fresh read ids, so the cost per read dominates."""
    import pyarrow.ipc as ipc

    CACHE.mkdir(parents=True, exist_ok=True)
    path = CACHE / f"short_{n_reads}_{samples}.pod5"
    if path.exists():
        return path
    rng = np.random.default_rng(seed)
    base = [pb.ReadSpec(signal=random_walk(int(rng.integers(samples * 3 // 4, samples * 5 // 4 + 1)), rng),
                        calibration_offset=-240.0, calibration_scale=0.18) for _ in range(1000)]
    rows, _ = pb.chunk_reads(base)
    meta = pb.pod5_schema_metadata(str(uuid.uuid4()), "marrowfin-bench", "0.3.44")
    ids = [str(uuid.UUID(bytes=rng.bytes(16), version=4)) for _ in range(n_reads)]
    sig_sink = pa.BufferOutputStream()
    batch = 1000
    with ipc.new_file(sig_sink, pb.signal_schema().with_metadata(meta)) as writer:
        for a in range(0, n_reads, batch):
            writer.write_batch(pb.make_signal_batch(
                [(ids[i], rows[i % len(rows)][1], rows[i % len(rows)][2]) for i in range(a, min(n_reads, a + batch))],
                schema_metadata=meta))
    reads_batches = []
    for a in range(0, n_reads, batch):
        chunk = range(a, min(n_reads, a + batch))
        specs = [pb.ReadSpec(read_id=ids[i], num_samples=rows[i % len(rows)][2], calibration_offset=-240.0,
                             calibration_scale=0.18) for i in chunk]
        reads_batches.append(pb.make_reads_batch(specs, [[i] for i in chunk], schema_metadata=meta,
                                                 pore_type_dictionary=["not_set"],
                                                 end_reason_dictionary=["unknown"], run_info_dictionary=["acq0"]))
    data = pb.assemble_pod5(sig_sink.getvalue().to_pybytes(),
                            pb.ipc_file_bytes(pb.make_run_info_batch([pb.RunInfoSpec()], meta)),
                            pb.ipc_file_bytes(reads_batches))
    path.write_bytes(data)
    return path
