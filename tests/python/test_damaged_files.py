"""Damaged files give library errors, never a crash, a hang or a wrong success."""
import random

import numpy as np
import pytest

import marrowfin
from tools.fixtures import pod5_builder as pb

EXPECTED = (marrowfin.Pod5Error, OSError, ValueError, IndexError, KeyError, OverflowError)
CHUNK = 700


@pytest.fixture(scope="module")
def base(tmp_path_factory):
    rng = np.random.default_rng(0)
    reads = [pb.ReadSpec(signal=rng.integers(-300, 300, size=int(rng.integers(0, 3000))).astype(np.int16))
             for _ in range(12)]
    path = tmp_path_factory.mktemp("base") / "base.pod5"
    built = pb.build_pod5(path, reads, chunk_size=CHUNK, signal_batch_size=3, read_batch_size=5)
    return built.read_bytes(), reads, built.tables["signal"]


def outcome(call):
    """The call's result, or None when it raised one of the expected errors."""
    try:
        return call()
    except EXPECTED:
        return None


def sound_chunks(r, read):
    """The samples of the read's rows, each decoded on its own, up to the
    first row that does not decode; and whether such a row was met."""
    parts = []
    for row in read.signal_rows:
        part = outcome(lambda: r.get_signal(marrowfin.ReadData(read.read_id, signal_rows=[row])))
        if part is None:
            return parts, True
        parts.append(part)
    return parts, False


def limits(parts):
    """The limits that matter for a read whose leading chunks are `parts`:
    around every chunk boundary, and into the chunk after the last of them."""
    ends = np.cumsum([0] + [len(p) for p in parts]).tolist()
    picked = {0, 1, 2, 7, 8, 9, 2**64 - 1}
    for end in ends:
        picked.update(end + d for d in (-1, 0, 1))
    picked.update(ends[-1] + d for d in (8, CHUNK // 2, CHUNK - 1, CHUNK, CHUNK + 1))
    return sorted(k for k in picked if k >= 0)


def check_prefixes(r, ds, read):
    """Every `max_samples` prefix either equals the leading samples of a full
    decode, or raises whenever it reaches a chunk that the full decode refuses."""
    full = outcome(lambda: r.get_signal(read))
    parts, refused = sound_chunks(r, read)
    sound = np.concatenate(parts) if parts else np.zeros(0, np.int16)
    if full is not None:
        assert not refused
        assert np.array_equal(full, sound)
    for k in limits(parts):
        got = outcome(lambda: r.get_signal(read, k))
        if got is None:
            assert full is None, f"max_samples={k} raised where the whole read decodes"
        else:
            assert not (refused and k > len(sound)), f"max_samples={k} decoded a chunk the full decode refuses"
            assert np.array_equal(got, sound[:k]), f"max_samples={k} gave other samples than the full decode"
        if k not in (1, len(sound), len(sound) + 1):
            continue
        # The calibrated and the dataset forms take the same decision.
        calibrated = outcome(lambda: r.get_signal_pa(read, k))
        assert (calibrated is None) == (got is None), f"get_signal_pa max_samples={k}"
        if got is not None:
            assert len(calibrated) == len(got)
        routed = outcome(lambda: ds.get_signal(read, k))
        if got is None:
            assert routed is None, f"DatasetReader.get_signal max_samples={k}"
        elif routed is not None:
            assert np.array_equal(routed, got), f"DatasetReader.get_signal max_samples={k}"


def check_list_prefixes(r, ds, records):
    """get_signals and get_signals_pa (of a Reader and a DatasetReader) with a
    limit either give each read's own prefix, or raise when one of them does."""
    for k in (1, CHUNK, CHUNK + 1):
        each = [outcome(lambda: r.get_signal(x, k)) for x in records]
        for call in (lambda: r.get_signals(records, k), lambda: r.get_signals_pa(records, k),
                     lambda: ds.get_signals(records, k), lambda: ds.get_signals_pa(records, k)):
            got = outcome(call)
            if any(x is None for x in each):
                assert got is None, f"a list call with max_samples={k} decoded a chunk the full decode refuses"
            elif got is not None:
                assert [len(s) for _, s in got] == [len(x) for x in each]
                if got[0][1].dtype == np.int16:
                    assert all(np.array_equal(s, x) for (_, s), x in zip(got, each))


def exercise(path, reads):
    try:
        r = marrowfin.Reader(str(path))
    except EXPECTED:
        return
    for op in (lambda: len(r), r.read_ids, r.reads, lambda: [x for x in iter(r)], r.to_dict,
               lambda: r.signal_row_count):
        try:
            op()
        except EXPECTED:
            pass
    try:
        records = r.reads()
    except EXPECTED:
        records = [marrowfin.ReadData(x.read_id, signal_rows=[0, 1]) for x in reads]
    for x in records[:4]:
        for op in (lambda: r.get_signal(x), lambda: r.get_signal(x, 10), lambda: r.byte_count(x),
                   lambda: r.get_read(x.read_id)):
            try:
                op()
            except EXPECTED:
                pass
    try:
        r.get_signals(records)
    except EXPECTED:
        pass
    ds = outcome(lambda: marrowfin.DatasetReader(str(path)))
    if ds is None:  # the dataset checks then ask the Reader again
        ds = r
    for x in records:
        check_prefixes(r, ds, x)
    check_list_prefixes(r, ds, records)


def damage(data, rnd, span=None):
    """`data` with 1 to 8 random bytes replaced (within `span`, an (offset,
    length) pair, when given), and now and then cut short."""
    start, length = span or (0, len(data))
    damaged = bytearray(data)
    for _ in range(rnd.randint(1, 8)):
        damaged[start + rnd.randrange(length)] = rnd.randrange(256)
    if span is None and rnd.random() < 0.15:
        damaged = damaged[: rnd.randrange(len(damaged))]
    return bytes(damaged)


@pytest.mark.parametrize("seed", range(6))
def test_random_byte_damage(base, tmp_path, seed):
    data, reads, _ = base
    rnd = random.Random(seed)
    for i in range(40):
        path = tmp_path / f"case{i}.pod5"
        path.write_bytes(damage(data, rnd))
        exercise(path, reads)


@pytest.mark.parametrize("seed", range(4))
def test_random_signal_table_damage(base, tmp_path, seed):
    data, reads, span = base
    rnd = random.Random(100 + seed)
    for i in range(40):
        path = tmp_path / f"case{i}.pod5"
        path.write_bytes(damage(data, rnd, span))
        exercise(path, reads)


@pytest.mark.parametrize("cut", [0, 7, 8, 43, 44, 100, -1, -9, -33])
def test_truncated_files(base, tmp_path, cut):
    data, reads, _ = base
    path = tmp_path / "cut.pod5"
    path.write_bytes(data[:cut] if cut >= 0 else data[:len(data) + cut])
    with pytest.raises((marrowfin.Pod5Error, OSError)):
        marrowfin.Reader(str(path))
