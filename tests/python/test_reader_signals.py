"""Signals out of a Reader: raw and calibrated, one read or many."""
import struct
import uuid
from fractions import Fraction

import numpy as np
import pytest
import zstandard

import marrowfin
from tools.fixtures import pod5_builder as pb


def walk(n, seed):
    rng = np.random.default_rng(seed)
    return np.clip(np.cumsum(rng.integers(-40, 41, size=n)) + 400, -32768, 32767).astype(np.int16)


def reads_for(lengths, **fields):
    return [pb.ReadSpec(read_id=str(uuid.UUID(int=1000 + i)), signal=walk(n, i), calibration_offset=-3.5 + i,
                        calibration_scale=0.1734 + 0.01 * i, **fields) for i, n in enumerate(lengths)]


@pytest.fixture(params=["vbz", "raw"])
def built(tmp_path, request):
    reads = reads_for([0, 5, 250, 1000, 4321])
    return pb.build_pod5(tmp_path / f"{request.param}.pod5", reads, signal=request.param, chunk_size=300,
                         signal_batch_size=3, read_batch_size=2)


def fma32(x, s, k):
    """Correctly rounded float32 of x*s+k (exact rational arithmetic)."""
    exact = Fraction(int(x)) * Fraction(float(s)) + Fraction(float(k))
    f = np.float32(float(exact))
    best = f
    for cand in (np.nextafter(f, np.float32(-np.inf)), np.nextafter(f, np.float32(np.inf))):
        d_best, d_cand = abs(Fraction(float(best)) - exact), abs(Fraction(float(cand)) - exact)
        if d_cand < d_best or (d_cand == d_best and (cand.view(np.int32) & 1) == 0):
            best = cand
    return best


def test_get_signal_whole_and_prefixes(built):
    r = marrowfin.Reader(str(built.path))
    for spec, read in zip(built.reads, r.reads()):
        full = r.get_signal(read)
        assert full.dtype == np.int16 and full.flags.c_contiguous and full.flags.writeable
        np.testing.assert_array_equal(full, spec.signal)
        np.testing.assert_array_equal(r.get_signal(read, max_samples=None), full)
        for m in (0, 1, 10, 299, 300, 301, len(full) + 5, 2**64 - 1):
            np.testing.assert_array_equal(r.get_signal(read, m), full[:m])


def test_calibration_is_a_fused_multiply_add(built):
    r = marrowfin.Reader(str(built.path))
    read = r.reads()[3]
    raw = r.get_signal(read)
    pa_ = r.get_signal_pa(read)
    assert pa_.dtype == np.float32 and len(pa_) == len(raw)
    s, o = np.float32(read.calibration_scale), np.float32(read.calibration_offset)
    k = np.float32(o * s)
    want = np.array([fma32(x, s, k) for x in raw[:300]], dtype=np.float32)
    assert want.view(np.int32).tolist() == pa_[:300].view(np.int32).tolist()
    assert read.calibrate_signal_array(raw).view(np.int32).tolist() == pa_.view(np.int32).tolist()
    np.testing.assert_array_equal(r.get_signal_pa(read, 10), pa_[:10])


def test_identity_calibration_gives_raw_values(tmp_path):
    reads = [pb.ReadSpec(signal=walk(100, 1), calibration_offset=0.0, calibration_scale=1.0)]
    built = pb.build_pod5(tmp_path / "i.pod5", reads)
    r = marrowfin.Reader(str(built.path))
    np.testing.assert_array_equal(r.get_signal_pa(r.reads()[0]), reads[0].signal.astype(np.float32))


def test_get_signals_order_duplicates_and_empty(built):
    r = marrowfin.Reader(str(built.path))
    reads = r.reads()
    assert r.get_signals([]) == []
    order = [reads[4], reads[1], reads[4], reads[0], reads[2]]
    got = r.get_signals(order, max_samples=260)
    assert [rid for rid, _ in got] == [x.read_id for x in order]
    for (rid, sig), read in zip(got, order):
        np.testing.assert_array_equal(sig, r.get_signal(read)[:260])
    got_pa = r.get_signals_pa(tuple(order))
    for (rid, sig), read in zip(got_pa, order):
        assert sig.view(np.int32).tolist() == r.get_signal_pa(read).view(np.int32).tolist()


def test_byte_count(built):
    r = marrowfin.Reader(str(built.path))
    reads = r.reads()
    assert r.byte_count(reads[0]) == 0  # no signal rows
    big = reads[4]
    count = r.byte_count(big)
    assert 0 < count < 2 * big.num_samples  # VBZ size, also for raw chunks
    if "vbz" in built.path.name:
        table = pb.read_embedded_tables(built.path)["signal"]
        stored = sum(len(table["signal"][i].as_py()) for i in big.signal_rows)
        assert count == stored


def test_argument_errors(built):
    r = marrowfin.Reader(str(built.path))
    read = r.reads()[1]
    cases = [
        (lambda: r.get_signals("abc"), TypeError, "reads"),
        (lambda: r.get_signals([read, 5]), TypeError, "reads"),
        (lambda: r.get_signal("x"), TypeError, "read"),
        (lambda: r.get_signal(read, -1), OverflowError, "max_samples"),
        (lambda: r.get_signal(read, 2**64), OverflowError, "max_samples"),
        (lambda: r.get_signal(read, 1.5), TypeError, "max_samples"),
    ]
    for call, exc, name in cases:
        with pytest.raises(exc) as e:
            call()
        assert e.value.__notes__ == [f"while processing '{name}'"]


def signal_calls(reader, read, own):
    """Every signal method of `reader` given `read` (the list methods with `own` before it)."""
    return [lambda: reader.get_signal(read), lambda: reader.get_signal_pa(read, 5),
            lambda: reader.get_signals([own, read]), lambda: reader.get_signals_pa([own, read], 5),
            lambda: reader.byte_count(read)]


def foreign_message(path, file_identifier):
    return (f"this ReadData was read from {path} (file {file_identifier}), not from this file; "
            "take it from this reader")


def test_read_from_another_file_is_refused(tmp_path):
    a = pb.build_pod5(tmp_path / "a.pod5", reads_for([100, 200]))
    b = pb.build_pod5(tmp_path / "b.pod5", reads_for([50, 60, 70])[::-1])
    ra, rb = marrowfin.Reader(str(a.path)), marrowfin.Reader(str(b.path))
    stranger, own = ra.reads()[0], rb.reads()[0]
    for call in signal_calls(rb, stranger, own):
        with pytest.raises(marrowfin.Pod5Error) as e:
            call()
        assert str(e.value) == foreign_message(a.path, a.file_identifier)
    # A record made by hand has no file: its rows are checked against its id.
    forged = marrowfin.ReadData(stranger.read_id, signal_rows=[1])
    for call in signal_calls(rb, forged, own):
        with pytest.raises(marrowfin.Pod5Error, match="belongs to read .*; the signal row locator does not describe"):
            call()


# Every way a Reader hands out records.
HANDOUTS = {
    "iteration": lambda r, ids: list(r),
    "reads": lambda r, ids: r.reads(),
    "reads(selection)": lambda r, ids: r.reads(selection=ids),
    "get_reads": lambda r, ids: r.get_reads(ids),
    "get_read": lambda r, ids: [r.get_read(i) for i in ids],
}


@pytest.mark.parametrize("handout", HANDOUTS.values(), ids=HANDOUTS.keys())
def test_read_kept_across_a_rewrite_is_refused(tmp_path, handout):
    # The same reads written again with another chunking: the kept record's
    # rows would name other chunks (a shorter signal, or another read's).
    specs = reads_for([23549, 9000, 17])
    path = tmp_path / "run.pod5"
    before = pb.build_pod5(path, specs, chunk_size=9000)
    old = marrowfin.Reader(str(path))
    kept = sorted(handout(old, [s.read_id for s in specs]), key=lambda k: k.read_id)
    assert [k.read_id for k in kept] == [s.read_id for s in specs]
    after = pb.build_pod5(tmp_path / "next.pod5", specs, chunk_size=4000)
    (tmp_path / "next.pod5").replace(path)
    new = marrowfin.Reader(str(path))
    own = new.reads()[0]
    for call in signal_calls(new, kept[0], own):
        with pytest.raises(marrowfin.Pod5Error) as e:
            call()
        assert str(e.value) == foreign_message(path, before.file_identifier)
    # The reader it came from still serves it, whole.
    np.testing.assert_array_equal(old.get_signal(kept[0]), specs[0].signal)
    assert before.file_identifier != after.file_identifier


def test_read_is_served_by_any_reader_of_its_file(tmp_path):
    built = pb.build_pod5(tmp_path / "a.pod5", reads_for([300, 40]), chunk_size=100)
    copy = tmp_path / "copy.pod5"
    copy.write_bytes(built.path.read_bytes())
    read = marrowfin.Reader(str(built.path)).reads()[0]
    # Another reader of the same file, and a copy (same identifier).
    for other in (marrowfin.Reader(str(built.path)), marrowfin.Reader(str(copy))):
        np.testing.assert_array_equal(other.get_signal(read), built.reads[0].signal)
        (rid, samples), = other.get_signals([read])
        np.testing.assert_array_equal(samples, built.reads[0].signal)


def test_read_data_shows_nothing_of_its_file(tmp_path):
    built = pb.build_pod5(tmp_path / "a.pod5", reads_for([30]))
    read = marrowfin.Reader(str(built.path)).reads()[0]
    fields = [name for name in dir(marrowfin.ReadData) if not name.startswith("_")]
    made = marrowfin.ReadData(**{name: getattr(read, name) for name in fields if name != "calibrate_signal_array"})
    assert repr(made) == repr(read) and made == read and hash(made) == hash(read)
    assert not hasattr(read, "__dict__")
    # What a Writer writes of it is what it writes of the record made by hand.
    written = []
    for name, record in (("read.pod5", read), ("made.pod5", made)):
        with marrowfin.Writer(str(tmp_path / name)) as w:
            w.add_run_info(marrowfin.create_run_info("run"))
            w.add_read_data(record, built.reads[0].signal)
        tables = pb.read_embedded_tables(tmp_path / name)
        written.append({k: t.to_pylist() for k, t in tables.items() if k != "run_info"})
    assert written[0] == written[1]


def test_rows_of_two_reads_are_refused(tmp_path):
    built = pb.build_pod5(tmp_path / "a.pod5", reads_for([10, 10]))
    r = marrowfin.Reader(str(built.path))
    read = r.reads()[0]
    forged = marrowfin.ReadData(read.read_id, signal_rows=[0, 1])
    with pytest.raises(marrowfin.Pod5Error) as e:
        r.get_signal(forged)
    assert str(e.value).startswith(f"signal row 1 of {built.path} belongs to read ")


def large_window_frame(payload, *, content_size):
    """One zstd frame of `payload` declaring a 256 MiB window (more than a
    streaming decoder takes by default), with or without its content size."""
    params = zstandard.ZstdCompressionParameters(window_log=28, compression_level=1, write_content_size=False)
    stream = zstandard.ZstdCompressor(compression_params=params).compressobj()
    frame = stream.compress(payload) + stream.flush()
    descriptor = frame[4]
    assert descriptor & 0xE7 == 0  # no single segment, content size, checksum or dictionary
    if content_size:  # an 8-byte content size field after the window byte
        frame = frame[:4] + bytes([descriptor | 0xC0]) + frame[5:6] + struct.pack("<Q", len(payload)) + frame[6:]
    assert zstandard.get_frame_parameters(frame).window_size == 1 << 28
    return frame


@pytest.mark.parametrize("content_size", [True, False], ids=["size recorded", "size not recorded"])
def test_prefix_takes_every_frame_the_whole_chunk_takes(tmp_path, content_size):
    signal = walk(200_000, 7)
    frame = large_window_frame(pb.svb16_encode(signal), content_size=content_size)
    spec = pb.ReadSpec(signal=signal)
    built = pb.build_pod5(tmp_path / "w.pod5", [spec], chunk_size=len(signal),
                          signal_batches=[pb.make_signal_batch([(spec.read_id, frame, len(signal))])])
    r = marrowfin.Reader(str(built.path))
    read = r.reads()[0]
    np.testing.assert_array_equal(r.get_signal(read), signal)
    # Short prefixes of a long chunk are streamed out of the frame.
    for k in (1, 1000, 30_000, 150_000):
        np.testing.assert_array_equal(r.get_signal(read, max_samples=k), signal[:k])
        (_, got), = r.get_signals([read], max_samples=k)
        np.testing.assert_array_equal(got, signal[:k])


def test_row_beyond_the_table(tmp_path):
    built = pb.build_pod5(tmp_path / "a.pod5", reads_for([10]))
    r = marrowfin.Reader(str(built.path))
    forged = marrowfin.ReadData(r.reads()[0].read_id, signal_rows=[1])
    with pytest.raises(marrowfin.Pod5Error, match=r"Signal row 1 out of bounds \(signal table has 1 rows\)"):
        r.get_signal(forged)


def test_empty_signal_table_refuses_rows_on_the_arrow_fallback(tmp_path):
    reads = reads_for([0, 0])
    built = pb.build_pod5(tmp_path / "e.pod5", reads, signal_batches=pb.signal_schema())
    r = marrowfin.Reader(str(built.path))
    forged = marrowfin.ReadData(reads[0].read_id, signal_rows=[3])
    # The fallback (one read) and the locator parsed on the spot (many) refuse alike.
    for call in (lambda: r.get_signal(forged), lambda: r.get_signals([forged])):
        with pytest.raises(marrowfin.Pod5Error) as e:
            call()
        assert str(e.value) == (f"read {reads[0].read_id}: Invalid state: "
                                "Signal row 3 out of bounds (signal table has 0 rows)")


def test_missing_signal_table(tmp_path):
    reads = reads_for([10])
    built = pb.build_pod5(tmp_path / "m.pod5", reads, include_signal=False)
    r = marrowfin.Reader(str(built.path))
    with pytest.raises(marrowfin.Pod5Error, match="^Missing required field: signal table$"):
        r.get_signal(r.reads()[0])


@pytest.mark.parametrize("path", pb.real_pod5_files(), ids=lambda p: p.name)
def test_real_files_decode_to_num_samples(path):
    tables = pb.read_embedded_tables(path)
    signal = tables["signal"]
    r = marrowfin.Reader(str(path))
    reads = r.reads()
    many = dict((rid, sig) for rid, sig in r.get_signals(reads))
    for read in reads:
        want = np.concatenate([pb.vbz_decode(signal["signal"][i].as_py(), signal["samples"][i].as_py())
                               for i in read.signal_rows])
        got = r.get_signal(read)
        assert len(got) == read.num_samples
        np.testing.assert_array_equal(got, want)
        np.testing.assert_array_equal(many[read.read_id], want)
        np.testing.assert_array_equal(r.get_signal(read, 1000), want[:1000])


def test_concurrent_first_use_from_many_threads(tmp_path):
    import threading
    reads = reads_for([3000 + 17 * i for i in range(40)])
    built = pb.build_pod5(tmp_path / "c.pod5", reads, chunk_size=1000, signal_batch_size=7, read_batch_size=9)
    want = {s.read_id: s.signal for s in reads}
    for _ in range(3):
        r = marrowfin.Reader(str(built.path))  # fresh caches: every thread races to fill them
        records = marrowfin.Reader(str(built.path)).reads()
        errors = []

        def work(k):
            try:
                for rid, sig in r.get_signals(records[k::3]):
                    np.testing.assert_array_equal(sig, want[rid])
                got = r.get_read(records[k].read_id)
                np.testing.assert_array_equal(r.get_signal(got), want[got.read_id])
                assert len(r) == 40
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(e)
        threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert not errors, errors
        assert r.index_resident


@pytest.fixture(scope="module")
def long_and_short(tmp_path_factory):
    # Lengths on both sides of the size at which a signal moves from a block
    # of its own to an array made beforehand, and two long reads that do not
    # fit one calibration group together.
    lengths = [0, 1, 7, 16383, 16384, 16385, 8_400_000, 300, 8_400_000]
    path = tmp_path_factory.mktemp("sizes") / "sizes.pod5"
    return pb.build_pod5(path, reads_for(lengths), chunk_size=1_000_000, signal_batch_size=2)


def test_get_signals_agrees_with_get_signal_at_every_size(long_and_short):
    r = marrowfin.Reader(str(long_and_short.path))
    reads = r.reads()
    order = [reads[i] for i in (8, 0, 4, 6, 3, 4, 1, 7, 5, 2)]
    for limit in (None, 16384, 5):
        got = r.get_signals(order, max_samples=limit)
        got_pa = r.get_signals_pa(order, max_samples=limit)
        assert [rid for rid, _ in got] == [rid for rid, _ in got_pa] == [x.read_id for x in order]
        for (_, sig), (_, sig_pa), read in zip(got, got_pa, order):
            want = r.get_signal(read, limit)
            assert sig.dtype == np.int16 and sig.flags.c_contiguous and sig.flags.writeable
            np.testing.assert_array_equal(sig, want)
            assert sig_pa.dtype == np.float32 and sig_pa.flags.c_contiguous and sig_pa.flags.writeable
            np.testing.assert_array_equal(sig_pa.view(np.int32), read.calibrate_signal_array(want).view(np.int32))
    # A read asked for twice comes back as two arrays of its own.
    first, second = got[2][1], got[5][1]
    first[:] = 0
    assert second.any()
