"""Damaged files give library errors, never a crash, a hang or a wrong success."""
import random

import numpy as np
import pytest

import marrowfin
from tools.fixtures import pod5_builder as pb

EXPECTED = (marrowfin.Pod5Error, OSError, ValueError, IndexError, KeyError, OverflowError)


@pytest.fixture(scope="module")
def base(tmp_path_factory):
    rng = np.random.default_rng(0)
    reads = [pb.ReadSpec(signal=rng.integers(-300, 300, size=int(rng.integers(0, 3000))).astype(np.int16))
             for _ in range(12)]
    path = tmp_path_factory.mktemp("base") / "base.pod5"
    built = pb.build_pod5(path, reads, chunk_size=700, signal_batch_size=3, read_batch_size=5)
    return built.read_bytes(), reads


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


@pytest.mark.parametrize("seed", range(6))
def test_random_byte_damage(base, tmp_path, seed):
    data, reads = base
    rnd = random.Random(seed)
    for i in range(40):
        damaged = bytearray(data)
        for _ in range(rnd.randint(1, 8)):
            damaged[rnd.randrange(len(damaged))] = rnd.randrange(256)
        if rnd.random() < 0.15:
            damaged = damaged[: rnd.randrange(len(damaged))]
        path = tmp_path / f"case{i}.pod5"
        path.write_bytes(bytes(damaged))
        exercise(path, reads)


@pytest.mark.parametrize("cut", [0, 7, 8, 43, 44, 100, -1, -9, -33])
def test_truncated_files(base, tmp_path, cut):
    data, reads = base
    path = tmp_path / "cut.pod5"
    path.write_bytes(data[:cut] if cut >= 0 else data[:len(data) + cut])
    with pytest.raises((marrowfin.Pod5Error, OSError)):
        marrowfin.Reader(str(path))
