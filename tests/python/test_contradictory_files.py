"""Files whose metadata contradicts their data fail with a clear error instead
of returning wrong signal or absurd counts."""
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pyarrow as pa
import pytest

import marrowfin
from tools.fixtures import pod5_builder as pb

CHUNK = 2000


def walk(n, seed):
    rng = np.random.default_rng(seed)
    return np.cumsum(rng.integers(-30, 31, size=n)).astype(np.int16)


def two_reads():
    return [pb.ReadSpec(signal=walk(5000, 1)), pb.ReadSpec(signal=walk(3000, 2))]


def build_with_samples(path, reads, row, samples):
    """The reads' signal with the stored `samples` count of one row replaced."""
    rows, _ = pb.chunk_reads(reads, CHUNK)
    rid, payload, _ = rows[row]
    rows[row] = (rid, payload, samples)
    return pb.build_pod5(path, reads, chunk_size=CHUNK, signal_batches=[pb.make_signal_batch(rows)])


def refusal_of(read, path=None):
    """The start of a decode refusal's message: the file (for a dataset) and
    the read it concerns."""
    return (f"{path}: " if path else "") + f"read {read.read_id}: Decompression error: "


# A row of 2,000 samples stating 1,000 has a stream longer than 1,000 samples
# can take (125 key bytes and 2 bytes each at most).
@pytest.mark.parametrize("samples, cause", [
    (0, "VBZ chunk of 0 samples holds a stream of"),
    (1500, "VBZ chunk of 1500 samples uses"),
    (1000, "VBZ chunk's stream is longer than the 2125 bytes its sample count allows"),
])
def test_chunk_count_contradicting_its_data(tmp_path, samples, cause):
    reads = two_reads()
    built = build_with_samples(tmp_path / "n.pod5", reads, 1, samples)
    r = marrowfin.Reader(str(built.path))
    damaged, sound = r.reads()
    ds = marrowfin.DatasetReader([str(built.path)])
    for path, call in ((None, lambda: r.get_signal(damaged)), (None, lambda: r.get_signals([sound, damaged])),
                       (None, lambda: r.get_signal_pa(damaged, 3000)),
                       (None, lambda: r.get_signals_pa([sound, damaged], 3000)),
                       (built.path, lambda: ds.get_signal(damaged)), (built.path, lambda: ds.get_signals([damaged])),
                       (built.path, lambda: ds.get_signals_pa([sound, damaged], 2500))):
        with pytest.raises(marrowfin.Pod5Error) as e:
            call()
        assert str(e.value).startswith(refusal_of(damaged, path) + cause), str(e.value)
        assert str(e.value).endswith("its sample count does not match its data")
    # The other read is untouched.
    np.testing.assert_array_equal(r.get_signal(sound), reads[1].signal)


def signal_calls(r, ds, read, max_samples):
    """Every method that gives a read's signal, limited to `max_samples`: raw
    arrays from each, the calibrated ones checked to match them in length."""
    def pa_(array):
        assert array.dtype == np.float32
        return array.astype(np.int64)  # compared by length and success only

    return {
        "Reader.get_signal": lambda: r.get_signal(read, max_samples),
        "Reader.get_signals": lambda: r.get_signals([read], max_samples)[0][1],
        "DatasetReader.get_signal": lambda: ds.get_signal(read, max_samples),
        "DatasetReader.get_signals": lambda: ds.get_signals([read], max_samples)[0][1],
        "Reader.get_signal_pa": lambda: pa_(r.get_signal_pa(read, max_samples)),
        "Reader.get_signals_pa": lambda: pa_(r.get_signals_pa([read], max_samples)[0][1]),
        "DatasetReader.get_signal_pa": lambda: pa_(ds.get_signal_pa(read, max_samples)),
        "DatasetReader.get_signals_pa": lambda: pa_(ds.get_signals_pa([read], max_samples)[0][1]),
    }


def wide_walk(n, seed):
    """A walk with steps of both SVB16 widths (one byte below 128, two above)."""
    rng = np.random.default_rng(seed)
    return np.cumsum(rng.integers(-200, 201, size=n)).astype(np.int16)


@pytest.mark.parametrize("chunk", [1000, 200_000])
@pytest.mark.parametrize("delta", [8, 1, -8])
def test_prefix_of_chunk_whose_count_contradicts_its_data(tmp_path, chunk, delta):
    # Two chunks, the second stating `delta` samples more than it holds: a
    # prefix inside the first chunk is sound; one reaching into the second
    # fails as the whole read does, whichever way the chunk is decoded.
    signal = wide_walk(2 * chunk, chunk + delta)
    reads = [pb.ReadSpec(signal=signal)]
    rows, _ = pb.chunk_reads(reads, chunk)
    rid, payload, n = rows[1]
    rows[1] = (rid, payload, n + delta)
    built = pb.build_pod5(tmp_path / "c.pod5", reads, chunk_size=chunk, signal_batches=[pb.make_signal_batch(rows)])
    r = marrowfin.Reader(str(built.path))
    ds = marrowfin.DatasetReader(str(built.path))
    read = r.reads()[0]
    for k in (1, chunk // 2, chunk):
        for name, call in signal_calls(r, ds, read, k).items():
            got = call()
            assert len(got) == k, name
            if got.dtype == np.int16:
                np.testing.assert_array_equal(got, signal[:k], err_msg=name)
    for k in (None, chunk + 1, chunk + 8, chunk + 1000, 2 * chunk - 8, 2 * chunk):
        for name, call in signal_calls(r, ds, read, k).items():
            with pytest.raises(marrowfin.Pod5Error) as e:
                call()
            assert refusal_of(read) in str(e.value), name
            if k is not None and k < 2 * chunk - 8:
                assert str(e.value).endswith("its sample count does not match its data"), (name, k)


@pytest.mark.parametrize("content_size", [True, False])
def test_chunk_stating_no_samples_over_a_whole_frame(tmp_path, content_size):
    # 1,500 samples in rows of 1,000 and 500; the first row states 0 samples
    # while it holds a frame of 1,000, with or without its recorded size.
    signal = wide_walk(1500, 7)
    reads = [pb.ReadSpec(signal=signal)]
    rows, _ = pb.chunk_reads(reads, 1000)
    rows[0] = (rows[0][0], pb.zstd_frame(pb.svb16_encode(signal[:1000]), content_size=content_size), 0)
    built = pb.build_pod5(tmp_path / "z.pod5", reads, chunk_size=1000, signal_batches=[pb.make_signal_batch(rows)])
    r = marrowfin.Reader(str(built.path))
    ds = marrowfin.DatasetReader(str(built.path))
    read = r.reads()[0]
    for k in (None, 1, 500, 1500):
        for name, call in signal_calls(r, ds, read, k).items():
            with pytest.raises(marrowfin.Pod5Error) as e:
                call()
            assert refusal_of(read) + "VBZ chunk of 0 samples holds a" in str(e.value), (name, k)
            assert str(e.value).endswith("its sample count does not match its data"), (name, k)
    np.testing.assert_array_equal(r.get_signal(read, 0), signal[:0])


def test_chunk_count_of_minus_one(tmp_path):
    built = build_with_samples(tmp_path / "m.pod5", two_reads(), 1, 2**32 - 1)
    r = marrowfin.Reader(str(built.path))
    with pytest.raises(marrowfin.Pod5Error, match="Decompression error: SVB16 data too short"):
        r.get_signal(r.reads()[0])


def test_repeated_signal_row(tmp_path):
    reads = two_reads()

    def repeat_row(_, batch):
        i = batch.schema.get_field_index("signal")
        rows = pa.array([[0, 1, 1, 2], [3, 4]], type=batch.schema.field("signal").type)
        return batch.set_column(i, batch.schema.field("signal"), rows)

    built = pb.build_pod5(tmp_path / "r.pod5", reads, chunk_size=CHUNK, reads_batch_transform=repeat_row)
    r = marrowfin.Reader(str(built.path))
    damaged = r.reads()[0]
    assert damaged.signal_rows == [0, 1, 1, 2]
    message = f"Invalid field data: signal_rows: read {damaged.read_id} lists signal row 1 more than once"
    ds = marrowfin.DatasetReader([str(built.path)])
    for path, call in ((None, lambda: r.get_signal(damaged)), (None, lambda: r.get_signal(damaged, 10)),
                       (None, lambda: r.get_signals([damaged])), (None, lambda: r.byte_count(damaged)),
                       (built.path, lambda: ds.get_signals([damaged])), (built.path, lambda: ds.byte_count(damaged))):
        with pytest.raises(marrowfin.Pod5Error) as e:
            call()
        assert str(e.value) == (f"{path}: " if path else "") + message


def test_huge_chunk_count_reserves_only_what_the_chunk_holds(tmp_path):
    # 100,000 samples in one frame of about 150 kB, claiming 2^31 - 1: room for
    # what the row claims would be gigabytes; an address-space limit of 512 MiB
    # above what the process has mapped lets only the corrupt-data error through.
    reads = [pb.ReadSpec(signal=walk(100_000, 3))]
    rows, _ = pb.chunk_reads(reads, 200_000)
    rows[0] = (rows[0][0], rows[0][1], 0x7FFFFFFF)
    built = pb.build_pod5(tmp_path / "h.pod5", reads, chunk_size=200_000,
                          signal_batches=[pb.make_signal_batch(rows)])
    script = textwrap.dedent(f"""
        import resource, marrowfin
        r = marrowfin.Reader({str(built.path)!r})
        read = r.reads()[0]
        with open("/proc/self/status") as f:
            vm = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (vm + (512 << 20), resource.RLIM_INFINITY))
        for call in (lambda: r.get_signal(read), lambda: r.get_signals([read])):
            try:
                call()
            except marrowfin.Pod5Error as e:
                print(type(e).__name__, e)
            except OSError as e:
                print("OSError", e)
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert len(lines) == 2 and all(line.startswith(f"Pod5Error read {reads[0].read_id}: Decompression error: "
                                                   "SVB16 data too short") for line in lines), out.stdout


@pytest.mark.parametrize("length", [2**63 - 1, -2**63, -1, 1000, 2**31])
def test_absurd_reads_batch_length(tmp_path, length):
    reads = [pb.ReadSpec(signal=np.arange(10, dtype=np.int16)) for _ in range(5)]
    built = pb.build_pod5(tmp_path / "a.pod5", reads, read_batch_size=3)
    data = bytearray(built.read_bytes())
    offset, size = built.tables["reads"]
    at = offset + pb.ipc_batch_length_positions(bytes(data[offset:offset + size]))[1]
    struct.pack_into("<q", data, at, length)
    path = tmp_path / "b.pod5"
    path.write_bytes(bytes(data))
    r = marrowfin.Reader(str(path))
    message = rf"^Invalid Arrow IPC: reads table batch 1 claims {length} rows, more than its body of \d+ bytes can hold$"
    for call in (lambda: len(r), lambda: r.read_count, lambda: list(r)):
        with pytest.raises(marrowfin.Pod5Error, match=message):
            call()
    # Among a dataset's files, the message starts with the file's path.
    with pytest.raises(marrowfin.Pod5Error) as e:
        len(marrowfin.DatasetReader([str(path)]))
    assert str(e.value).startswith(f"{path}: Invalid Arrow IPC: reads table batch 1 claims {length} rows")
    # The sound copy still counts.
    assert len(marrowfin.Reader(str(built.path))) == 5


@pytest.mark.parametrize("raw", [False, True], ids=["vbz", "raw"])
def test_byte_count_of_a_chunk_whose_count_contradicts_its_data(tmp_path, raw):
    # byte_count decodes nothing: a VBZ chunk is counted as stored, whatever
    # count its row states; a raw chunk is measured by compressing its
    # samples, which needs a count that matches its bytes.
    reads = two_reads()
    rows, _ = pb.chunk_reads(reads, CHUNK, raw=raw)
    rid, payload, n = rows[1]
    rows[1] = (rid, payload, n - 500)
    built = pb.build_pod5(tmp_path / "b.pod5", reads, chunk_size=CHUNK, signal="raw" if raw else "vbz",
                          signal_batches=[pb.make_signal_batch(rows, raw=raw)])
    r = marrowfin.Reader(str(built.path))
    ds = marrowfin.DatasetReader([str(built.path)])
    damaged = r.reads()[0]
    with pytest.raises(marrowfin.Pod5Error):
        r.get_signal(damaged)
    for count in (r.byte_count, ds.byte_count):
        if raw:
            with pytest.raises(marrowfin.Pod5Error, match="uncompressed signal chunk has 4000 bytes for 1500"):
                count(damaged)
        else:
            stored = sum(len(row[1]) for row in rows[:3])
            assert count(damaged) == stored
