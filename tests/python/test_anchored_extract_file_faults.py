"""AnchoredReads.extract on an attached file that fails as a whole: one
changed on disk since index_pod5, or one whose signal table cannot be read.
Such a file fails the call, named first in the message; a read that fails on
an intact file is still dropped alone."""
import os
import shutil
import struct
import subprocess
import sys
import textwrap
import uuid
from pathlib import Path

import numpy as np
import pyarrow as pa
import pytest

import marrowfin
from tools.fixtures import bam_builder as bb
from tools.fixtures.pod5_builder import ReadSpec, build_pod5
from tools.fixtures.pod5_builder.damage import rebuild_footer
from tools.fixtures.pod5_builder.flatbuf import read_at, table_fields
from tools.fixtures.pod5_builder.footer import parse_footer, table_span

REPO = Path(__file__).resolve().parents[2]
NS = 10 + 5 * len(bb.REFERENCE)  # ts 10, stride 5, one move per base
IDS = sorted(str(uuid.UUID(int=(i + 1) << 64 | i)) for i in range(24))
A_IDS, B_IDS = IDS[:12], IDS[12:]
STALE = B_IDS[2]  # its row list names the rows of B_IDS[1]


def stale_rows(i, batch):
    rows = batch.column("signal").to_pylist()
    rows[2] = rows[1]
    return batch.set_column(batch.schema.get_field_index("signal"), "signal",
                            pa.array(rows, type=batch.schema.field("signal").type))


def build(path, ids, seed, **kw):
    rng = np.random.default_rng(seed)
    reads = [ReadSpec(read_id=i, signal=rng.integers(-2000, 2000, size=NS), calibration_offset=-200.0,
                      calibration_scale=0.25) for i in ids]
    return build_pod5(path, reads, signal="raw", signal_batch_size=4, **kw).path


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    """reads.bam and ref.fa anchoring every id; a.pod5 and b.pod5 holding
    half of the reads each (b.pod5 with a stale row list); for each, a file
    of the same length with other samples; and another, shorter file."""
    d = tmp_path_factory.mktemp("built")
    bb.write_bam(d / "reads.bam", [bb.anchorable(name=i) for i in IDS])
    bb.write_fasta(d / "ref.fa")
    for name, ids, transform in [("a", A_IDS, None), ("b", B_IDS, stale_rows)]:
        path = build(d / f"{name}.pod5", ids, 1, reads_batch_transform=transform)
        same = build(d / f"same_{name}.pod5", ids, 2, reads_batch_transform=transform)
        assert os.path.getsize(same) == os.path.getsize(path)
        assert os.path.getsize(path) % os.sysconf("SC_PAGE_SIZE") != 0  # bytes appended are seen
    other = build(d / "other.pod5", [str(uuid.uuid4())], 3)
    assert os.path.getsize(other) < os.path.getsize(d / "a.pod5")
    return d


@pytest.fixture
def attached(built, tmp_path):
    """A copy of the built files, for one test to change."""
    return Path(shutil.copytree(built, tmp_path / "files"))


def anchored_reads(root):
    return marrowfin.AnchoredReads(str(root / "reads.bam"), str(root / "ref.fa"), [-2, 0, 3], 0, bb.MOTIF_OFFSET,
                                   orientation="time")


CHANGE = """
    import os, shutil, sys
    from pathlib import Path
    import marrowfin
    from tools.fixtures import bam_builder as bb

    root, change, target, IDS = Path(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4:]
    ar = marrowfin.AnchoredReads(str(root / "reads.bam"), str(root / "ref.fa"), [-2, 0, 3], 0, bb.MOTIF_OFFSET,
                                 orientation="time")
    print("indexed", ar.index_pod5([str(root / "a.pod5"), str(root / "b.pod5")]))
    print("rows", len(ar.extract(IDS, 10, 10)["read_id"]))
    path = root / f"{target}.pod5"
    reader = marrowfin.Reader(str(path))
    record = next(iter(reader))

    # Written over in place: the same file (inode), other bytes.
    if change == "same_size":
        with open(path, "r+b") as f:
            f.write((root / f"same_{target}.pod5").read_bytes())
    elif change == "other_file":
        shutil.copyfile(root / "other.pod5", path)
    elif change == "cut":
        os.truncate(path, os.path.getsize(path) // 2)
    elif change == "grown":
        with open(path, "ab") as f:
            f.write(bytes(range(1, 256)) * 4)

    def outcome(call):
        try:
            return f"rows {len(call()['read_id'])}"
        except OSError as e:
            return f"{type(e).__name__} {e.errno} {e.strerror} {e.filename} {e}"

    for attempt in range(2):
        print(outcome(lambda: ar.extract(IDS, 10, 10)))
    try:
        reader.get_signal(record)
        print("reader no error")
    except OSError as e:
        print(f"{type(e).__name__} {e.errno} {e.strerror} {e.filename} {e}")
"""


SIZE = "changed size while it was being read"


@pytest.mark.parametrize("change, target, said", [
    ("none", "b", None),
    ("same_size", "a", "changed while it was being read"),
    ("same_size", "b", "changed while it was being read"),
    ("other_file", "a", SIZE), ("other_file", "b", SIZE),
    ("cut", "a", SIZE), ("cut", "b", SIZE),
    ("grown", "a", SIZE), ("grown", "b", SIZE),
])
def test_a_file_changed_under_the_attachment_fails_extract_as_a_reader_of_it_fails(attached, change, target,
                                                                                   said):
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(CHANGE), str(attached), change, target, *IDS],
                         capture_output=True, text=True, timeout=120, cwd=REPO)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    # The read with a stale row list is dropped alone; the rest survive.
    assert lines[:2] == ["indexed 24", "rows 23"]
    if said is None:
        assert lines[2:] == ["rows 23", "rows 23", "reader no error"]
        return
    # The file, not its reads: nothing is returned, and the error is the one
    # a Reader of the file raises, its message starting with the path.
    error = f"OSError None None None {attached / f'{target}.pod5'} {said}"
    assert lines[2:] == [error, error, error]


def block_offset_at(path, block, value):
    """Sets the offset of one record batch in the signal table's own footer."""
    data = bytearray(Path(path).read_bytes())
    start, length = table_span(bytes(data), "signal")
    table = bytes(data[start:start + length])
    (footer_length,) = struct.unpack_from("<i", table, length - 10)
    footer_start = length - 10 - footer_length
    footer = table[footer_start:length - 10]
    root = read_at("<I", footer, 0)
    slot = table_fields(footer, root)[3]  # recordBatches
    blocks = root + slot + read_at("<I", footer, root + slot)
    struct.pack_into("<q", data, start + footer_start + blocks + 4 + 24 * block, value)
    Path(path).write_bytes(data)


def signal_entry_moved(path, start_by, length_by):
    """Moves the signal table's footer entry: its start and its length."""
    entries = [(e["offset"], e["length"], e["content_type"], e["format"]) for e in parse_footer(path)["contents"]]
    entries = [(o + start_by, n + length_by, c, f) if c == 1 else (o, n, c, f) for o, n, c, f in entries]
    rebuild_footer(path, entries=entries)


@pytest.mark.parametrize("damage, said", [
    (lambda p: signal_entry_moved(p, 0, 8), "Invalid Arrow IPC: Missing trailing ARROW1 magic"),
    (lambda p: signal_entry_moved(p, -8, 8), "Invalid Arrow IPC: i32 read out of bounds"),
    (lambda p: signal_entry_moved(p, 24, -24), "Invalid Arrow IPC: Invalid negative FlatBuffer offset"),
    (lambda p: signal_entry_moved(p, 0, 10**6), "Invalid footer: Signal table extends beyond file: "),
    (lambda p: block_offset_at(p, 1, 10**9), "Invalid Arrow IPC: Batch offset out of bounds"),
], ids=["end_moved_on", "start_moved_back", "start_moved_on", "end_past_the_file", "batch_offset_past_the_table"])
def test_extract_names_the_attached_file_whose_signal_table_cannot_be_read(attached, damage, said):
    a, b = str(attached / "a.pod5"), str(attached / "b.pod5")
    damage(b)
    ar = anchored_reads(attached)
    assert ar.index_pod5([a, b]) == 24
    assert len(ar.storage_order(IDS)) == 24
    with pytest.raises(ValueError) as e:
        ar.extract(IDS, 10, 10)
    assert str(e.value).startswith(f"{b}: {said}")
    # Named as it was attached: the expanded path of a directory's entry.
    runs = attached / "runs"
    runs.mkdir()
    for path in (a, b):
        shutil.move(path, runs)
    ar.index_pod5([runs])
    with pytest.raises(ValueError) as e:
        ar.extract(IDS, 10, 10)
    assert str(e.value).startswith(f"{runs / 'b.pod5'}: {said}")
