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
from tools.fixtures import pod5_builder as pb  # noqa: E402
from tools.fixtures import sidecar_builder as sb  # noqa: E402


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

    section("Sidecar: a persisted index, labels kept across rebuilds")
    print(f"build_index: {marrowfin.Reader(path).build_index()} reads indexed in {path.name}.p5s")
    reader = marrowfin.Reader(path)
    ids = reader.read_ids()
    print(f"has_index: {reader.has_index}; get_read through the loaded index: {reader.get_read(ids[7])}")
    # Another program (a demultiplexer) adds a label column; a rebuild keeps it.
    barcodes = {uuid.UUID(i).bytes: f"bc0{1 + k % 3}" for k, i in enumerate(ids) if k % 5}
    sb.write_per_file(path, labels={"barcode": barcodes})
    print(f"rebuilt with the demultiplexer's labels: {marrowfin.Reader(path).build_index()} reads")
    reader = marrowfin.Reader(path)
    labels = reader.annotation("barcode")
    print(f"annotation_names: {reader.annotation_names()}; {len(labels)} of {len(ids)} reads labelled")
    for rid in ids[:3]:
        print(f"  {rid}: {labels.get(rid, '(unassigned)')}")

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
    section("Signal statistics")
    if real:
        source = real[0]
        reader = marrowfin.Reader(source)
        read = max(reader.reads(), key=lambda r: r.num_samples)
    else:
        source = path
        reader = marrowfin.Reader(path)
        read = reader.reads()[0]
    pa = reader.get_signal_pa(read)
    print(f"{source.name}: read {read.read_id}, {len(pa)} samples")
    norm = marrowfin.mad_normalize(pa)
    print(f"mad_normalize: median {np.median(norm):.3f}, MAD {np.median(np.abs(norm)):.3f} (x 1.4826 = 1)")
    # Spans of 10 samples, as a basecaller's move table would give one per base.
    starts = np.arange(0, len(pa) - 10, 10)
    spans = np.stack([starts, starts + 10], axis=1)
    dwell, mean, sd, median, skew = marrowfin.span_statistics(pa, spans, mad_floor=1.0, median=True,
                                                             skew=True)
    print(f"span_statistics over {len(spans)} spans (normalised read):")
    for i in range(3):
        print(f"  [{spans[i, 0]}, {spans[i, 1]}): dwell {dwell[i]:.0f} mean {mean[i]:+.3f} sd {sd[i]:.3f} "
              f"median {median[i]:+.3f} skew {skew[i]:+.3f}")
    reads = reader.reads()[:8]
    signals = [reader.get_signal_pa(r) for r in reads]
    k = 50
    offsets = np.concatenate([[0], np.cumsum([len(s) for s in signals])]).astype(np.int64)
    batch_spans = np.concatenate([np.stack([np.arange(k) * 20, np.arange(k) * 20 + 20], axis=1)] * len(reads))
    b_dwell, b_mean, _ = marrowfin.span_statistics_batch(np.concatenate(signals), offsets, batch_spans, k)
    print(f"span_statistics_batch: {len(reads)} reads x {k} spans -> {b_mean.shape}, "
          "first means " + ", ".join(f"{m:.2f}" for m in b_mean[:, 0]))

    refine_tour()
    anchored_tour(tmp)


def refine_tour():
    section("Map refinement on a synthetic read")
    rng = np.random.default_rng(18)
    n = 800
    levels = rng.normal(0, 1, n).astype(np.float32)
    dwells = 1 + rng.poisson(9, n)
    truth = np.concatenate([[0], np.cumsum(dwells)])
    pa = (90 + 12 * (np.repeat(levels, dwells) + rng.normal(0, 0.2, truth[-1]))).astype(np.float32)
    signal = marrowfin.mad_normalize(pa)
    move_map = np.minimum((truth + 2) // 5 * 5, truth[-1])  # a stride-5 move table
    move_map[0], move_map[-1] = 0, truth[-1]
    move_map[1:-1] += rng.integers(-3, 4, n - 1)             # and some basecaller error
    move_map = np.clip(np.maximum.accumulate(move_map), 0, truth[-1])
    refined, scale, shift, drift = marrowfin.refine_signal_map(signal, move_map, levels, seed=1)
    err = lambda m: np.abs(np.asarray(m[1:-1], dtype=np.int64) - truth[1:-1]).mean()
    print(f"{n} bases, {truth[-1]} samples: mean boundary error {err(move_map):.2f} samples before, "
          f"{err(refined):.2f} after")
    print(f"fit: scale {scale:.3f}, shift {shift:.3f}, drift {drift:.2e}")


def anchored_tour(tmp):
    section("Junction-anchored extraction from a BAM")
    from tools.fixtures import bam_builder as bb

    rng = np.random.default_rng(6)
    ids = sorted(str(uuid.UUID(bytes=rng.bytes(16), version=4)) for _ in range(200))
    strides = rng.integers(20, 60, size=len(ids))
    n_bases = len(bb.REFERENCE)
    # One move per base of `stride` samples after 10 samples of adapter.
    bam = bb.write_bam(tmp / "aligned.bam", [bb.anchorable(name=i, stride=int(s)) for i, s in zip(ids, strides)])
    fasta = bb.write_fasta(tmp / "reference.fa")
    pod5_dir = tmp / "anchored"
    pod5_dir.mkdir()
    walk = lambda n: np.clip(np.cumsum(rng.integers(-20, 21, size=n)) + 500, -32768, 32767)
    specs = [pb.ReadSpec(read_id=i, signal=walk(10 + int(s) * n_bases), calibration_offset=-240.0,
                         calibration_scale=0.1755) for i, s in zip(ids, strides)]
    for k in range(2):
        pb.build_pod5(pod5_dir / f"part_{k}.pod5", specs[k::2])
    levels = tmp / "levels.txt"
    levels.write_text("".join(f"{a}{b}{c}\t{rng.normal(80, 10):.3f}\n" for a in "ACGT" for b in "ACGT" for c in "ACGT"))

    reads = marrowfin.AnchoredReads(str(bam), str(fasta), [-2, 0, 3, 6], 0, bb.MOTIF_OFFSET)
    print(f"scanned {reads.records_scanned} records: {reads.n_anchored} anchored, skips {reads.skips}, "
          f"orientation {reads.orientation!r} (votes {reads.orientation_votes})")
    print("attached reads:", reads.index_pod5([pod5_dir]), "| k-mer table k =", reads.load_kmer_table(levels))
    batch = reads.storage_order(reads.read_ids_with_signal)[:64]
    out = reads.extract(batch, 200, 300, base_justify="center")
    print(f"extract: X {out['X'].shape} (pA windows around the junction), F {out['F'].shape} "
          f"(dwell, mean, std, resid per offset); first read {out['read_id'][0]}")
    print("  junction at sample", out["junction_sig"][0], "| features of offset 0:", np.round(out["F"][0, 4:8], 3))


if __name__ == "__main__":
    main()
