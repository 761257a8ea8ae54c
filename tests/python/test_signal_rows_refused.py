"""Signal rows a file's signal table lacks, or that it cannot read, are refused by every signal
method, naming the read (and, for a DatasetReader, the file first); no read comes back short."""
import re
import uuid

import numpy as np
import pytest

import marrowfin
from tools.fixtures import pod5_builder as pb

CHUNK = 15_000


def walk(n, seed):
    rng = np.random.default_rng(seed)
    return np.clip(np.cumsum(rng.integers(-40, 41, size=n)) + 400, -32768, 32767).astype(np.int16)


# A read without samples (no rows, so it decodes whatever the table holds), then two reads of
# 20,000 samples in two rows each: rows 0 and 1, rows 2 and 3.
SPECS = [pb.ReadSpec(read_id=str(uuid.UUID(int=0x5160 + i)), signal=walk(n, i))
         for i, n in enumerate([0, 20_000, 20_000])]
EMPTY, FIRST, SECOND = range(3)


def signal_rows(raw):
    rows, per_read = pb.chunk_reads(SPECS, CHUNK, raw)
    assert per_read == [[], [0, 1], [2, 3]]
    return rows


# Each damaged layout (by raw): its signal-table batches, the read asked for, and the refusal.
def no_batch(raw):
    return pb.signal_schema(raw), SECOND, "Signal row 2 out of bounds (signal table has 0 rows)"


def empty_batches(raw):
    return [pb.make_signal_batch([], raw)] * 2, SECOND, "Signal row 2 out of bounds (signal table has 0 rows)"


def short_table(raw):
    # The second read's first row is there, its second is not.
    return [pb.make_signal_batch(signal_rows(raw)[:3], raw)], SECOND, \
        "Signal row 3 out of bounds (signal table has 3 rows)"


LAYOUTS = {f.__name__: f for f in (no_batch, empty_batches, short_table)}


# Every signal method, given the read asked for (the list methods with the read without rows before it).
READER_CALLS = {
    "get_signal": lambda r, read, own: r.get_signal(read),
    "get_signal_pa": lambda r, read, own: r.get_signal_pa(read),
    "max_samples prefix": lambda r, read, own: r.get_signal(read, max_samples=10),
    "get_signals": lambda r, read, own: r.get_signals([own, read]),
    "get_signals_pa": lambda r, read, own: r.get_signals_pa([own, read], max_samples=10),
    "byte_count": lambda r, read, own: r.byte_count(read),
}
DATASET_CALLS = {
    "get_signal": lambda d, read, own: d.get_signal(read),
    "get_signal_pa": lambda d, read, own: d.get_signal_pa(read, max_samples=10),
    "get_signals": lambda d, read, own: d.get_signals([own, read]),
    "get_signals_pa": lambda d, read, own: d.get_signals_pa([own, read]),
    "byte_count": lambda d, read, own: d.byte_count(read),
}
CALLS = [(kind, name) for kind, calls in (("Reader", READER_CALLS), ("DatasetReader", DATASET_CALLS))
         for name in calls]


@pytest.mark.parametrize("kind,method", CALLS, ids=[f"{k}.{m}" for k, m in CALLS])
@pytest.mark.parametrize("layout", LAYOUTS, ids=LAYOUTS.keys())
@pytest.mark.parametrize("signal", ["vbz", "raw"])
def test_rows_the_table_lacks_are_refused(tmp_path, signal, layout, kind, method):
    batches, asked, refusal = LAYOUTS[layout](signal == "raw")
    built = pb.build_pod5(tmp_path / f"{layout}.pod5", SPECS, signal=signal, chunk_size=CHUNK,
                          signal_batches=batches)
    if kind == "Reader":
        source, call, prefix = marrowfin.Reader(str(built.path)), READER_CALLS[method], ""
    else:
        source, call, prefix = marrowfin.DatasetReader(str(built.path)), DATASET_CALLS[method], f"{built.path}: "
    reads = {read.read_id: read for read in source.reads()}
    read, own = reads[SPECS[asked].read_id], reads[SPECS[EMPTY].read_id]
    assert read.num_samples == 20_000 and len(read.signal_rows) == 2
    with pytest.raises(marrowfin.Pod5Error) as e:
        call(source, read, own)
    assert str(e.value) == f"{prefix}read {read.read_id}: Invalid state: {refusal}"


def half_written(tmp_path, signal, *, opened_before):
    """A file whose first half another file of another layout was copied over, its end (and so
    the footer that change detection looks at) untouched; with a Reader and a DatasetReader that
    read signals before the copy, or were opened after it."""
    ids = [str(uuid.UUID(int=0xA000 + i)) for i in range(200)]
    specs = [pb.ReadSpec(read_id=rid, signal=walk(3000 + i, i)) for i, rid in enumerate(ids)]
    others = [pb.ReadSpec(read_id=str(uuid.UUID(int=0xB000 + i)), signal=walk(2000 + 7 * i, 50 + i))
              for i in range(300)]
    path = tmp_path / f"half-{signal}-{opened_before}.pod5"
    original = pb.build_pod5(path, specs, signal=signal, chunk_size=1000, signal_batch_size=50,
                             file_identifier=str(uuid.UUID(int=1)), marker=bytes(range(16))).read_bytes()
    other = pb.build_pod5(tmp_path / "other.pod5", others, signal=signal, chunk_size=700, signal_batch_size=33,
                          file_identifier=str(uuid.UUID(int=2)), marker=bytes(range(16, 32))).read_bytes()
    assert len(other) > len(original)

    def open_both():
        reader, dataset = marrowfin.Reader(str(path)), marrowfin.DatasetReader(str(path))
        return reader, dataset, {read.read_id: read for read in reader.reads()}

    if opened_before:
        reader, dataset, reads = open_both()
        for source in (reader, dataset):
            source.get_signal(reads[ids[0]])
            source.get_signals([reads[ids[0]]])
    with open(path, "r+b") as f:
        f.write(other[: len(original) // 2])
    if not opened_before:
        reader, dataset, reads = open_both()
    return path, reader, dataset, reads[ids[0]], reads[ids[-1]]


@pytest.mark.parametrize("opened_before", [True, False], ids=["opened before", "opened after"])
@pytest.mark.parametrize("signal", ["vbz", "raw"])
def test_a_table_half_written_over_names_the_read(tmp_path, signal, opened_before):
    path, reader, dataset, overwritten, intact = half_written(tmp_path, signal, opened_before=opened_before)
    # The list methods name the read they met the damage for: the overwritten read when the
    # intact one is read through the same locator, the first read when the table cannot be
    # parsed at all.
    listed = overwritten if opened_before else intact
    calls = [(lambda s: s.get_signal(overwritten), overwritten),
             (lambda s: s.get_signal_pa(overwritten, 10), overwritten),
             (lambda s: s.byte_count(overwritten), overwritten),
             (lambda s: s.get_signals([intact, overwritten]), listed),
             (lambda s: s.get_signals_pa([intact, overwritten], 10), listed)]
    for source, prefix in ((reader, ""), (dataset, f"{path}: ")):
        for call, named in calls:
            with pytest.raises(marrowfin.Pod5Error) as e:
                call(source)
            assert re.match(re.escape(f"{prefix}read {named.read_id}: ") + "(Invalid Arrow IPC|Arrow error): ",
                            str(e.value)), str(e.value)
