"""AnchoredReads: attaching POD5 files, the k-mer level map and extraction."""
import gzip
import os
import uuid
import warnings

import numpy as np
import pyarrow as pa
import pytest

import marrowfin
from marrowfin import AnchoredReads
from tools.fixtures import bam_builder as bb
from tools.fixtures.pod5_builder import ReadSpec, build_pod5

N_BASES = len(bb.REFERENCE)
NS = 10 + 5 * N_BASES  # ts 10, stride 5, one move per base
OFFSETS = (-2, 0, 3)
JUNCTION = len(bb.BODY) + 3


def spec(read_id, rng, offset=-200.0, scale=0.25, n=NS):
    return ReadSpec(read_id=read_id, signal=rng.integers(-2000, 2000, size=n), calibration_offset=offset,
                    calibration_scale=scale)


@pytest.fixture
def scan(tmp_path):
    ids = sorted(str(uuid.uuid4()) for _ in range(6))
    bam = bb.write_bam(tmp_path / "reads.bam", [bb.anchorable(name=i) for i in ids])
    fasta = bb.write_fasta(tmp_path / "ref.fa")

    def make(count_arm_bases=0, orientation="time"):
        return AnchoredReads(str(bam), str(fasta), list(OFFSETS), count_arm_bases, bb.MOTIF_OFFSET,
                             orientation=orientation)

    return ids, make


@pytest.fixture
def pod5s(tmp_path, scan):
    """Reads 0-2 in a.pod5, 3-4 in b.pod5; read 5 is in no file."""
    ids, _ = scan
    rng = np.random.default_rng(5)
    d = tmp_path / "pod5"
    d.mkdir()
    a = build_pod5(d / "a.pod5", [spec(i, rng) for i in ids[:3]], signal_batch_size=2)
    b = build_pod5(d / "b.pod5", [spec(i, rng, offset=13.5, scale=0.125) for i in ids[3:5]])
    return {r.read_id: r for r in a.reads + b.reads}, a.path, b.path


def expected_row(read, junction, common, left, right, z=None):
    """Window and features from the raw read, computed independently."""
    raw = read.signal
    pa_ = (raw.astype(np.float32) + np.float32(read.calibration_offset)) * np.float32(read.calibration_scale)
    n = len(pa_)
    ws = junction - left
    window = np.full(left + right, np.nan, dtype=np.float32)
    for j in range(left + right):
        s = ws + j
        if 0 <= s < n and s >= common:
            window[j] = pa_[s]
    m = np.median(pa_)
    mad = np.median(np.abs(pa_ - m))
    scale = np.float32(mad) * np.float32(1.4826) if mad > 0.001 else np.float32(1.0)
    y = (pa_ - m) / scale
    feats = []
    for i, o in enumerate(OFFSETS):
        s = 10 + 5 * (JUNCTION + o)
        seg = y[s:s + 5].astype(np.float64)
        mean = seg.sum() / 5
        std = np.sqrt(((seg - mean) ** 2).sum() / 5)
        resid = np.nan if z is None or not np.isfinite(z[i]) else np.float32(mean) - z[i]
        feats += [5, mean, std, resid]
    return window, np.array(feats, dtype=np.float32)


def test_a_call_made_while_the_object_is_in_use_is_refused(scan, pod5s):
    ids, make = scan
    _, a, _ = pod5s
    ar = make()
    refused = []

    class CallsBack:
        """A path whose conversion calls the object again."""

        def __init__(self, call):
            self.call = call

        def __fspath__(self):
            try:
                self.call()
            except RuntimeError as e:
                refused.append(str(e))
            return str(a)

    # index_pod5 holds the object exclusively while it converts its paths.
    assert ar.index_pod5([CallsBack(lambda: ar.index_pod5([])), CallsBack(lambda: ar.storage_order(ids))]) == 3
    assert refused == ["object is in use by another call", "object is being changed by another call"]


def test_index_pod5_and_storage_order(scan, pod5s):
    ids, make = scan
    reads, a, b = pod5s
    ar = make()
    with pytest.raises(ValueError, match="call index_pod5 first"):
        ar.storage_order(ids)
    with pytest.raises(ValueError, match="call index_pod5 first"):
        ar.read_ids_with_signal
    assert ar.index_pod5([b, a.parent]) == 5  # a directory expands to its .pod5 files
    assert ar.read_ids_with_signal == ids[:5]
    upper = ids[0].upper()
    given = [ids[4], "not an id", ids[5], upper, ids[1], ids[3]]
    # The directory lists a.pod5 and b.pod5 again: b's reads belong to its
    # later listing, after a.pod5, so a's reads come first.
    assert ar.storage_order(given) == [upper, ids[1], ids[3], ids[4]]
    assert ar.storage_order(given)[0] is upper
    with pytest.raises(TypeError, match="^a str cannot be taken as a list of items\n"):
        ar.storage_order(ids[0])
    with pytest.raises(TypeError, match="^read ids must be str, not int\n"):
        ar.storage_order([ids[0], 3])
    with pytest.raises(TypeError, match="^a str cannot be taken as a list of items\n"):
        ar.index_pod5(str(a))

    assert ar.index_pod5([]) == 0
    assert ar.storage_order(ids) == [] and ar.read_ids_with_signal == []
    assert ar.index_pod5([a]) == 3
    empty = a.parent / "empty"
    empty.mkdir()
    with pytest.raises(ValueError, match="no .pod5 files in"):
        ar.index_pod5([empty])
    assert ar.read_ids_with_signal == ids[:3]  # a failed call keeps the attachment
    with pytest.raises(ValueError):
        ar.index_pod5([a, bb.write_fasta(a.parent / "x.fa")])
    assert ar.read_ids_with_signal == ids[:3]


def test_a_bad_file_is_named_as_the_dataset_names_it(tmp_path, scan, pod5s, monkeypatch):
    ids, make = scan
    _, a, b = pod5s  # pod5/a.pod5 and pod5/b.pod5
    monkeypatch.chdir(tmp_path)
    ar = make()
    (tmp_path / "pod5" / "zz.pod5").write_text("a text file among the runs\n")
    with pytest.raises(ValueError) as e:
        ar.index_pod5(["pod5"])
    assert str(e.value) == "pod5/zz.pod5: Invalid POD5 signature"
    with pytest.raises(marrowfin.Pod5Error) as dataset:
        marrowfin.DatasetReader("pod5")
    assert str(dataset.value) == str(e.value)
    with pytest.raises(FileNotFoundError) as missing:
        ar.index_pod5(["pod5/a.pod5", "pod5/absent.pod5"])
    assert missing.value.filename == "pod5/absent.pod5"
    (tmp_path / "pod5" / "zz.pod5").unlink()
    # A file whose reads cannot be indexed is named too: here its sidecar
    # was copied from another file.
    marrowfin.Reader(str(b)).build_index()
    os.rename(str(b) + ".p5s", str(a) + ".p5s")
    with pytest.raises(ValueError) as stale:
        ar.index_pod5(["pod5"])
    assert str(stale.value).startswith("pod5/a.pod5: Parse error: ")
    assert "a.pod5.p5s does not match this POD5 file" in str(stale.value)
    assert ar.index_pod5(["pod5/b.pod5"]) == 2


def test_directory_expansion_and_last_file_wins(tmp_path, scan):
    ids, make = scan
    rng = np.random.default_rng(1)
    d = tmp_path / "dir"
    d.mkdir()
    build_pod5(d / "a.pod5", [spec(ids[0], rng)])
    for name in ["B.POD5", ".pod5", "c.pod5.bak"]:
        build_pod5(d / name, [spec(ids[1], rng)])
    z = build_pod5(tmp_path / "z.pod5", [spec(ids[0], rng), spec(ids[2], rng)])
    ar = make()
    assert ar.index_pod5([d]) == 1
    assert ar.read_ids_with_signal == [ids[0]]
    # z.pod5 first, then the directory: ids[0] belongs to a.pod5 (the later file).
    assert ar.index_pod5([z.path, d]) == 2
    assert ar.storage_order([ids[0], ids[2]]) == [ids[2], ids[0]]


def test_extract_matches_an_independent_computation(scan, pod5s):
    ids, make = scan
    reads, a, b = pod5s
    ar = make()
    ar.index_pod5([a, b])
    c = ar.coords()
    junction = dict(zip(ar.read_ids, c["junction_sig"]))
    common = dict(zip(ar.read_ids, c["common_start_sig"]))
    left, right = 100, 90
    wanted = [ids[3], ids[5], ids[0].upper(), ids[1], ids[3]]
    out = ar.extract(wanted, left, right)
    assert list(out) == ["read_id", "reference", "mask_source", "anchor_source", "X", "F", "junction_sig",
                         "common_start_sig", "cca_a_sig", "cca_a_dwell", "junction_dwell", "arm_resolved_depth",
                         "aligner_arm_depth", "polya_mid_sig", "body_mid_sig", "mapq", "ns", "ts"]
    assert out["read_id"] == [ids[3], ids[0], ids[1], ids[3]]  # ids[5] has no signal; order kept
    assert out["reference"] == ["r1"] * 4
    assert out["X"].shape == (4, left + right) and out["X"].dtype == np.float32
    assert out["F"].shape == (4, 12) and out["F"].dtype == np.float32
    assert list(out["ns"]) == [NS] * 4 and list(out["ts"]) == [10] * 4 and list(out["mapq"]) == [60] * 4
    for row, rid in enumerate(out["read_id"]):
        window, feats = expected_row(reads[rid], junction[rid], common[rid], left, right)
        np.testing.assert_array_equal(out["X"][row], window)
        np.testing.assert_allclose(out["F"][row], feats, rtol=1e-6, atol=1e-6)
        assert out["junction_sig"][row] == junction[rid] and out["common_start_sig"][row] == common[rid]
    np.testing.assert_array_equal(out["X"][0], out["X"][3])


def clustered(counts, seed=0):
    """Raw samples in clusters {level: count}, shuffled, each moved up to 200 towards zero."""
    rng = np.random.default_rng(seed)
    raw = np.concatenate([np.full(c, level) for level, c in counts.items()])
    raw = raw - np.sign(raw) * rng.integers(0, 200, size=len(raw))
    return rng.permutation(raw).astype(np.int16)


# What lies beyond float32 at calibration scales from 1e34: MAD x 1.4826, the
# distance of the lowest samples from the median, or both.
NEAR_LIMIT_SIGNALS = {
    "scale": clustered({-32000: 124, 0: 62, 32000: 124}),
    "centring": clustered({-32000: 100, 16000: 100, 32000: 110}),
    "scale and centring": clustered({-32000: 140, 8000: 30, 32000: 140}),
}


@pytest.mark.parametrize("scale", [1e30, 1e34, 1.03e34, 1.06e34])  # 1.06e34: pA up to 3.39e38
@pytest.mark.parametrize("signal", NEAR_LIMIT_SIGNALS.values(), ids=NEAR_LIMIT_SIGNALS.keys())
def test_features_do_not_depend_on_the_calibration_scale(tmp_path, scan, signal, scale):
    ids, make = scan
    assert len(signal) == NS
    # The negated signal and scale give the same pA through the float
    # selection instead of the counting one.
    reads = [ReadSpec(read_id=ids[0], signal=signal, calibration_scale=1.0),
             ReadSpec(read_id=ids[1], signal=signal, calibration_scale=scale),
             ReadSpec(read_id=ids[2], signal=-signal, calibration_scale=-scale)]
    ar = make()
    ar.index_pod5([build_pod5(tmp_path / "x.pod5", reads).path])
    out = ar.extract(ids[:3], 5, 5)
    assert out["read_id"] == ids[:3]
    unit, counted, selected = out["F"]
    np.testing.assert_array_equal(counted, selected)
    np.testing.assert_allclose(counted, unit, rtol=1e-6, atol=1e-6)


@pytest.mark.parametrize("level, scale", [(2000, 1.7e35), (32000, 1.03e34)])
@pytest.mark.parametrize("sign", [1, -1], ids=["as given", "negated"])
def test_a_read_only_centred_near_the_limit_has_its_float64_features(tmp_path, scan, level, scale, sign):
    ids, make = scan
    raw = np.full(NS, sign * level, dtype=np.int16)
    raw[::3] = -sign * level  # a third at the other end: MAD 0, the read is only centred
    read = ReadSpec(read_id=ids[0], signal=raw, calibration_scale=sign * scale)
    ar = make()
    ar.index_pod5([build_pod5(tmp_path / "x.pod5", [read]).path])
    F = ar.extract(ids[:1], 5, 5)["F"][0]
    pa32 = raw.astype(np.float32) * np.float32(sign * scale)
    assert np.isfinite(pa32).all()
    y = pa32.astype(np.float64) - np.median(pa32.astype(np.float64))
    spans = np.array([(s, s + 5) for s in (10 + 5 * (JUNCTION + o) for o in OFFSETS)])
    want_mean = [y[s:e].mean() for s, e in spans]
    want_sd = [y[s:e].std() for s, e in spans]
    assert np.isfinite(want_mean).all() and max(np.abs(want_mean)) > 1e38
    np.testing.assert_allclose(F[1::4], want_mean, rtol=1e-6)
    np.testing.assert_allclose(F[2::4], want_sd, rtol=1e-6)
    _, mean, sd = marrowfin.span_statistics(pa32, spans, mad_floor=0.001)
    np.testing.assert_allclose(F[1::4], mean, rtol=1e-6)
    np.testing.assert_allclose(F[2::4], sd, rtol=1e-6)


EVERY_BASE = list(range(-JUNCTION, N_BASES - JUNCTION))  # offsets whose spans tile samples 10 to NS


def span_features(y):
    """Dwell, mean and std of every base's span of the normalised samples y
    (reads x NS), summed one sample after another in float64 as extract sums
    them; resid NaN."""
    spans = y[:, 10:].astype(np.float64).reshape(len(y), N_BASES, 5)
    total = np.zeros(spans.shape[:2])
    for k in range(5):
        total += spans[:, :, k]
    mean = total / 5
    squares = np.zeros(spans.shape[:2])
    for k in range(5):
        d = spans[:, :, k] - mean
        squares += d * d
    sd = np.sqrt(squares / 5)
    return np.stack([np.full(mean.shape, 5.0), mean, sd, np.full(mean.shape, np.nan)], axis=2).reshape(len(y), -1)


def extract_every_base(tmp_path, reads):
    """F of `reads` (ReadSpecs of NS samples), one feature group per base."""
    ids = [r.read_id for r in reads]
    bam = bb.write_bam(tmp_path / "many.bam", [bb.anchorable(name=i) for i in ids])
    ar = AnchoredReads(str(bam), str(bb.write_fasta(tmp_path / "many.fa")), EVERY_BASE, 0, bb.MOTIF_OFFSET,
                       orientation="time")
    ar.index_pod5([build_pod5(tmp_path / "many.pod5", reads, signal_batch_size=64).path])
    out = ar.extract(ids, 0, 1)
    assert out["read_id"] == ids
    return out["F"]


def calibrated(reads):
    return np.array([(r.signal.astype(np.float32) + np.float32(r.calibration_offset)) *
                     np.float32(r.calibration_scale) for r in reads])


def test_features_are_the_span_statistics_of_mad_normalize(tmp_path):
    """extract divides a read by the scale mad_normalize divides it by, found
    by counting raw values (an increasing calibration) or by selection over
    pA (a decreasing one), and near the float32 limit too: F is the span
    statistics of mad_normalize's output bit for bit."""
    rng = np.random.default_rng(72)
    reads = []
    for _ in range(600):
        spread = int(10 ** rng.uniform(0.5, np.log10(32000)))
        centre = int(rng.integers(-32000 + spread, 32000 - spread, endpoint=True))
        raw = (centre + rng.integers(-spread, spread, size=NS, endpoint=True)).astype(np.int16)
        scale = np.float32(10 ** rng.uniform(-2, 0.5))
        sign = 1 if rng.random() < 0.5 else -1
        reads.append(ReadSpec(read_id=str(uuid.uuid4()), signal=sign * raw, calibration_scale=sign * scale,
                              calibration_offset=np.float32(rng.uniform(-300, 300))))
    for signal in NEAR_LIMIT_SIGNALS.values():
        for scale in (1e30, 1e34, 1.03e34, 1.06e34):
            for sign in (1, -1):
                reads.append(ReadSpec(read_id=str(uuid.uuid4()), signal=sign * signal,
                                      calibration_scale=sign * scale))
    pa = calibrated(reads)
    mad = np.array([np.median(np.abs(p.astype(np.float64) - np.median(p.astype(np.float64)))) for p in pa])
    assert (mad > 0.01).all()  # none is flat
    F = extract_every_base(tmp_path, reads)
    want = span_features(np.array([marrowfin.mad_normalize(p) for p in pa]))
    assert F.shape == want.shape
    want = want.astype(np.float32)
    differ = [i for i in range(len(reads)) if not np.array_equal(F[i].view(np.uint32), want[i].view(np.uint32))]
    assert differ == [], f"{len(differ)} of {len(reads)} reads differ, the first {reads[differ[0]].read_id}"


@pytest.mark.parametrize("calibration_scale", [1e-10, 0.25], ids=["tiny calibration", "MAD 0"])
def test_a_read_whose_mad_is_at_most_a_thousandth_of_a_pa_is_only_centred(tmp_path, calibration_scale):
    rng = np.random.default_rng(9)
    raw = rng.integers(-2000, 2000, size=NS).astype(np.int16)
    if calibration_scale == 0.25:
        raw[rng.random(NS) < 0.6] = 100  # most samples equal: MAD 0
    reads = [ReadSpec(read_id=str(uuid.uuid4()), signal=raw, calibration_scale=calibration_scale)]
    F = extract_every_base(tmp_path, reads)[0]
    pa = calibrated(reads)
    assert np.median(np.abs(pa - np.median(pa))) <= 0.001
    want = span_features(pa.astype(np.float64) - np.median(pa.astype(np.float64)))[0]
    np.testing.assert_allclose(F, want, rtol=1e-6, atol=1e-6 * np.abs(pa).max())
    if calibration_scale == 1e-10:
        assert 1e-8 < np.abs(F[1::4]).max() < 1e-6  # in pA: not the ~1 of a scaled read


@pytest.mark.parametrize("orientation,count_arm_bases", [("reversed", 0), ("time", 2)])
def test_windows_follow_the_coordinates(scan, pod5s, orientation, count_arm_bases):
    ids, make = scan
    reads, a, b = pod5s
    ar = make(count_arm_bases, orientation)
    ar.index_pod5([a, b])
    c = ar.coords()
    coords = {rid: (c["junction_sig"][i], c["common_start_sig"][i], c["junction_dwell"][i])
              for i, rid in enumerate(ar.read_ids)}
    for justify, shift in [("start", lambda d: 0), ("center", lambda d: max(d, 0) // 2), ("end", lambda d: max(d, 0))]:
        out = ar.extract(ids[:5], 30, 20, base_justify=justify)
        for row, rid in enumerate(out["read_id"]):
            junction, common, dwell = coords[rid]
            window, _ = expected_row(reads[rid], junction + shift(dwell), common, 30, 20)
            np.testing.assert_array_equal(out["X"][row], window)


def test_extract_arguments_and_empty_batches(scan, pod5s):
    ids, make = scan
    reads, a, b = pod5s
    ar = make()
    with pytest.raises(ValueError, match="call index_pod5 first"):
        ar.extract(ids, 1, 1)
    ar.index_pod5([a])
    out = ar.extract([], 7, 3)
    assert out["X"].shape == (0, 10) and out["F"].shape == (0, 12) and out["read_id"] == []
    for left, right in [(-1, 5), (0, 0)]:
        with pytest.raises(ValueError, match=r"left >= 0 and right > 0 required"):
            ar.extract(ids, left, right)
    assert ar.extract(ids[:1], 0, 1)["X"].shape == (1, 1)
    with pytest.raises(ValueError, match=r'base_justify must be start\|center\|end, got "mid\\"dle"'):
        ar.extract(ids, 1, 1, base_justify='mid"dle')
    with pytest.raises(ValueError):
        ar.extract(["not-a-uuid"], 1, 1)
    with pytest.raises(TypeError):
        ar.extract(ids[0], 1, 1)
    with pytest.raises(OverflowError):
        ar.extract(ids, 2**63, 1)
    with pytest.raises(ValueError, match="too large"):
        ar.extract(ids, 2**63 - 1, 2**63 - 1)
    with pytest.raises(ValueError, match="too large"):
        ar.extract(ids, 2**62, 2**62)
    # A window far wider than any read: every read is dropped, nothing is allocated for it.
    assert ar.extract(ids, 0, 2**40)["read_id"] == []


def test_reads_whose_signal_does_not_fit_are_dropped(tmp_path, scan):
    ids, make = scan
    rng = np.random.default_rng(3)
    f = build_pod5(tmp_path / "x.pod5", [spec(ids[0], rng, n=NS - 1), spec(ids[1], rng), spec(ids[2], rng)])

    def swap_rows(i, batch):  # read 2's row list names read 1's rows: a stale row of another read
        rows = batch.column("signal").to_pylist()
        rows[2] = rows[1]
        return batch.set_column(batch.schema.get_field_index("signal"), "signal",
                                pa.array(rows, type=batch.schema.field("signal").type))

    g = build_pod5(tmp_path / "y.pod5", [spec(ids[3], rng), spec(ids[4], rng), spec(ids[5], rng)],
                   reads_batch_transform=swap_rows)
    ar = make()
    ar.index_pod5([f.path, g.path])
    out = ar.extract(ids, 10, 10)
    assert out["read_id"] == [ids[1], ids[2], ids[3], ids[4]]


def write_levels(path, k, levels):
    text = "".join(f"{kmer}\t{level!r}\n" for kmer, level in levels.items())
    if str(path).endswith(".gz"):
        path.write_bytes(gzip.compress(text.encode()))
    else:
        path.write_text(text)
    return str(path)


def expected_z(levels_by_kmer, k, center):
    seq = bb.REFERENCE
    lv = np.zeros(len(seq), dtype=np.float32)
    for s in range(len(seq) - k + 1):
        v = levels_by_kmer.get(seq[s:s + k])
        if v is not None:
            lv[s + center] = np.float32(v)
    good = lv[np.isfinite(lv) & (lv != 0)].astype(np.float64)
    mu, sd = good.mean(), np.sqrt(((good - good.mean()) ** 2).mean())
    return [np.float32((lv[JUNCTION + o] - mu) / sd) if lv[JUNCTION + o] != 0 else np.nan for o in OFFSETS]


@pytest.mark.parametrize("k", [3, 15])  # 15: beyond the dense table, levels come from the map
def test_resid_against_the_kmer_levels(tmp_path, scan, pod5s, k):
    ids, make = scan
    reads, a, b = pod5s
    rng = np.random.default_rng(k)
    seq = bb.REFERENCE
    levels = {seq[s:s + k]: float(rng.normal(80, 10)) for s in range(len(seq) - k + 1)}
    path = write_levels(tmp_path / f"levels{k}.txt.gz", k, {km.lower(): v for km, v in levels.items()})
    ar = make()
    ar.index_pod5([a, b])
    assert np.isnan(ar.extract(ids[:1], 100, 90)["F"][:, 3::4]).all()  # no table yet
    assert ar.load_kmer_table(path) == k
    c = ar.coords()
    junction = dict(zip(ar.read_ids, c["junction_sig"]))
    common = dict(zip(ar.read_ids, c["common_start_sig"]))
    out = ar.extract(ids[:5], 100, 90)
    z = expected_z(levels, k, k // 2)
    for row, rid in enumerate(out["read_id"]):
        _, feats = expected_row(reads[rid], junction[rid], common[rid], 100, 90, z)
        np.testing.assert_allclose(out["F"][row], feats, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("name, compress", [("t.bin", True), ("t.GZ", True), ("t.gz", False)])
def test_load_kmer_table_tells_gzip_by_content(tmp_path, scan, name, compress):
    text = "".join(f"{km}\t{i}.5\n" for i, km in enumerate(["AAA", "ACG", "TTT"]))
    path = tmp_path / name
    path.write_bytes(gzip.compress(text.encode()) if compress else text.encode())
    assert scan[1]().load_kmer_table(path) == 3


def test_load_kmer_table_errors(tmp_path, scan):
    ids, make = scan
    ar = make()
    nine = write_levels(tmp_path / "nine.txt", 9, {"ACGTACGTA": 1.0})
    with pytest.raises(ValueError, match=r"center_idx 9 outside a 9-mer"):
        ar.load_kmer_table(nine, center_idx=9)
    assert ar.load_kmer_table(nine.encode()) == 9
    comments = tmp_path / "comments.txt"
    comments.write_text("# nothing\n\n")
    with pytest.raises(ValueError, match="no parseable kmer levels in"):
        ar.load_kmer_table(comments)
    with pytest.raises(FileNotFoundError) as e:
        ar.load_kmer_table(tmp_path / "missing.txt")
    assert e.value.filename == str(tmp_path / "missing.txt")
    with pytest.raises(IsADirectoryError):
        ar.load_kmer_table(tmp_path)
    bad = tmp_path / "bad.txt"
    bad.write_bytes(b"AAA\t1\n\xff\t2\n")
    with pytest.raises(ValueError, match=r"^kmer table .*bad\.txt line 2: not valid UTF-8$"):
        ar.load_kmer_table(bad)
    with pytest.raises(OverflowError):
        ar.load_kmer_table(nine, center_idx=-1)


def full_3mer_lines():
    return [f"{km}\t{80 + i * 0.25}" for i, km in enumerate(a + b + c for a in "ACGT" for b in "ACGT" for c in "ACGT")]


# (lines before the 64 full 3-mer lines, unusable count, first unusable line)
UNUSABLE = {
    "level not a number": (["AAC\tx"], 1, 1),
    "not a base": (["AXC\t1.0"], 1, 1),
    "level with trailing letters": (["AAC\t1.0abc"], 1, 1),
    "4-mer in a 3-mer table": (["AAAC\t1.0"], 1, 1),
    "one field": (["AAC"], 1, 1),
    "U for T": (["AAU\t1.0"], 1, 1),
    "several; comments, blanks and lower case are not counted": (
        ["# comment", "", "acg\t7", "AAC\tx", "   ", "AXC\t1", "ACGT 2.5"], 3, 4),
}


@pytest.mark.parametrize("extra, count, first", UNUSABLE.values(), ids=UNUSABLE.keys())
def test_load_kmer_table_warns_once_of_unusable_lines(tmp_path, scan, extra, count, first):
    path = tmp_path / "levels.txt"
    path.write_text("\n".join(extra + full_3mer_lines()) + "\n")
    with pytest.warns(UserWarning) as caught:
        assert scan[1]().load_kmer_table(path) == 3
    lines = f"1 unusable line (line {first})" if count == 1 else f"{count} unusable lines (the first is line {first})"
    assert [str(w.message) for w in caught] == [
        f"{path}: skipped {lines}; a usable line holds a 3-mer of A, C, G and T and a decimal level"]
    assert caught[0].filename == __file__  # told at the caller's line


def test_load_kmer_table_counts_every_line_of_another_length_than_the_last(tmp_path, scan):
    # The last line taken fixes k: here the one 3-mer makes 63 4-mers unusable.
    path = tmp_path / "levels.txt"
    path.write_text("".join(f"{line.split()[0]}A\t{i}.5\n" for i, line in enumerate(full_3mer_lines()[:63]))
                    + "ACG\t1\n")
    with pytest.warns(UserWarning, match=r": skipped 63 unusable lines \(the first is line 1\); .* 3-mer "):
        assert scan[1]().load_kmer_table(path) == 3


def test_a_warning_raised_as_an_error_keeps_the_previous_table(tmp_path, scan, pod5s):
    ids, make = scan
    _, a, b = pod5s
    ar = make()
    ar.index_pod5([a, b])
    seq = bb.REFERENCE
    good = write_levels(tmp_path / "good.txt", 3, {seq[s:s + 3]: 70.0 + s for s in range(len(seq) - 2)})
    bad = tmp_path / "bad.txt"
    bad.write_text("".join(f"{seq[s:s + 3]}\t{90.0 - s}\n" for s in range(len(seq) - 2)) + "ACG\tx\n")
    assert np.isnan(ar.extract(ids[:3], 100, 90)["F"][:, 3::4]).all()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="bad.txt: skipped 1 unusable line"):
            ar.load_kmer_table(bad)
    assert np.isnan(ar.extract(ids[:3], 100, 90)["F"][:, 3::4]).all()  # still no table
    ar.load_kmer_table(good)
    with_good = ar.extract(ids[:3], 100, 90)["F"]
    assert np.isfinite(with_good[:, 3::4]).any()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            ar.load_kmer_table(bad)
    np.testing.assert_array_equal(ar.extract(ids[:3], 100, 90)["F"], with_good)  # still the good table
    with pytest.warns(UserWarning):
        ar.load_kmer_table(bad)
    assert not np.array_equal(ar.extract(ids[:3], 100, 90)["F"], with_good, equal_nan=True)
