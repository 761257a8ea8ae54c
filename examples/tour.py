"""A short tour of marrowfin, on POD5 files it makes for the occasion.

Run with `make demo`. When the shared test data lies beside the repository,
the tour also opens those real files.
"""
import pathlib
import sys
import tempfile
import uuid

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

import marrowfin  # noqa: E402
from tests.fixtures import pod5_builder as pb  # noqa: E402


def section(title):
    print(f"\n== {title} ==")


def make_reads(n, seed):
    rng = np.random.default_rng(seed)
    reads = []
    for i in range(n):
        length = int(rng.integers(2_000, 20_000))
        walk = np.cumsum(rng.integers(-30, 31, size=length)) + 500
        reads.append(pb.ReadSpec(read_id=str(uuid.UUID(bytes=rng.bytes(16), version=4)),
                                 signal=np.clip(walk, -32768, 32767).astype(np.int16),
                                 read_number=i, channel=1 + i % 512, well=1 + i % 4,
                                 calibration_offset=-240.0, calibration_scale=0.1755,
                                 end_reason=("signal_positive", "unblock_mux_change")[i % 2]))
    return reads


def main():
    print(f"marrowfin {marrowfin.__version__}")
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="marrowfin-tour-"))
    runs = tmp / "runs"
    runs.mkdir()
    for k in range(3):
        pb.build_pod5(runs / f"batch_{k}.pod5", make_reads(40, seed=k), chunk_size=8_000,
                      run_infos=[pb.RunInfoSpec(acquisition_id=f"acq{k}", flow_cell_id="FAX00000",
                                                sample_id="tour", sample_rate=5000)])
    path = runs / "batch_0.pod5"

    section("Reader: one file")
    with marrowfin.Reader(path) as reader:
        print(repr(reader))
        print("file identifier:", reader.file_identifier, "| POD5 version:", reader.pod5_version)
        print("run info:", reader.run_infos[0])
        for read in reader.reads()[:3]:
            print(" ", read)
        read = reader.get_read(reader.read_ids()[7])
        print("lookup by id:", read.read_id, "->", read)
        raw = reader.get_signal(read)
        pa = reader.get_signal_pa(read, max_samples=5)
        print(f"signal: {raw.dtype} x {len(raw)}, first samples {raw[:5].tolist()}")
        print("in picoamperes:", ", ".join(f"{x:.2f}" for x in pa))
        print(f"stored VBZ bytes: {reader.byte_count(read)} for {2 * len(raw)} raw bytes")
        many = reader.get_signals(reader.reads(), max_samples=1000)
        print(f"get_signals: {len(many)} reads decoded in parallel")

    section("Column export")
    columns = marrowfin.Reader(path).to_dict()
    print(f"to_dict: {len(columns)} columns, e.g. channel {columns['channel'].dtype}, "
          f"num_samples {columns['num_samples'][:4].tolist()}")
    try:
        frame = marrowfin.Reader(path).to_pandas()
        print(frame[["read_id", "channel", "num_samples", "end_reason"]].head(4).to_string())
    except ImportError as e:
        print(e)

    if hasattr(marrowfin, "DatasetReader"):
        section("DatasetReader: a directory as one dataset")
        with marrowfin.DatasetReader(runs) as dataset:
            print(repr(dataset))
            print("files:", [pathlib.Path(p).name for p in dataset.paths])
            ids = dataset.read_ids()
            picked = dataset.reads(selection=[ids[5], ids[-5]])
            for rid, sig in dataset.get_signals(picked, max_samples=8):
                print(f"  {rid}: {sig.tolist()}")

    section("Writer: a new file, committed at close")
    with marrowfin.Reader(path) as reader:
        reads = reader.reads()
        signals = [reader.get_signal(r) for r in reads]
        run_infos = reader.run_infos
    for compress in (True, False):
        out = tmp / ("copy_vbz.pod5" if compress else "copy_raw.pod5")
        with marrowfin.Writer(out, compress_signal=compress, software="marrowfin tour") as writer:
            index = writer.add_run_info(run_infos[0])
            writer.add_reads(reads[1:], signals[1:])
            first = reads[0]
            writer.add_read(first.read_id, first.read_number, first.start_sample, first.channel, first.well,
                            first.pore_type, first.calibration_offset, first.calibration_scale,
                            first.median_before, first.end_reason, first.end_reason_forced, index,
                            first.num_minknow_events, signals[0])
        back = marrowfin.Reader(out)
        same = all(np.array_equal(back.get_signal(back.get_read(r.read_id)), s) for r, s in zip(reads, signals))
        print(f"{out.name}: {back!r}, {out.stat().st_size} bytes, written by {back.software!r}, "
              f"signals equal: {same}")

    real = pb.real_pod5_files()
    if real:
        section("Real files from the shared test data")
        for p in real:
            r = marrowfin.Reader(p)
            reads = r.reads()
            total = sum(len(s) for _, s in r.get_signals(reads))
            print(f"{p.name}: {len(reads)} reads, {total} samples, written by {r.software!r}")
            print("  run info:", r.run_infos[0])
            for read in reads[:2]:
                print("  ", read)
        with marrowfin.DatasetReader([str(p) for p in real]) as both:
            print(repr(both), "| run infos:", [ri.acquisition_id[:8] for ri in both.run_infos])

if __name__ == "__main__":
    main()
