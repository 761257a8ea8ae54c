"""AnchoredReads: the BAM scan, the class's attributes and coords."""
import contextlib
import gzip
import json
import os
import struct
import subprocess
import sys
import uuid
from pathlib import Path

import numpy as np
import pytest

import marrowfin
from marrowfin import AnchoredReads
from tools.fixtures import bam_builder as bb

ROOT = Path(__file__).resolve().parents[2]
COORD_KEYS = ["read_id", "anchor_source", "mask_source", "junction_sig", "common_start_sig", "cca_a_sig",
              "junction_dwell", "cca_a_dwell", "arm_resolved_depth"]
JUNCTION = len(bb.BODY) + 3  # reference position of the junction base
NO_EOF_MARKER = "truncated BGZF stream: no end-of-file marker"


@pytest.fixture
def fasta(tmp_path):
    return bb.write_fasta(tmp_path / "ref.fa")


def anchored(bam, fasta, offsets=(-2, 0, 3), count_arm_bases=0, **kw):
    kw.setdefault("orientation", "time")
    return AnchoredReads(bam, fasta, list(offsets), count_arm_bases, bb.MOTIF_OFFSET, **kw)


def bam_of(tmp_path, records, name="reads.bam", **kw):
    return bb.write_bam(tmp_path / name, records, **kw)


def test_scan_reports_reads_skips_and_coords(tmp_path, fasta):
    good = [bb.anchorable() for _ in range(5)]
    records = good + [bb.anchorable(flag=16), bb.anchorable(mapq=0), bb.SamRecord(tags=[]),
                      bb.anchorable(name="not-a-uuid")]
    reads = anchored(bam_of(tmp_path, records), fasta)
    assert reads.records_scanned == 9
    assert reads.n_anchored == 5
    assert reads.read_ids == sorted(r.name for r in good)
    assert reads.skips == {"filtered": 1, "low_mapq": 1, "no_tags": 1, "bad_name": 1}
    assert reads.orientation == "time"
    assert reads.orientation_votes == (0, 5)  # the junction lies after the body's middle

    c = reads.coords()
    assert list(c) == COORD_KEYS
    dtypes = [np.uint8, np.uint8, np.uint8] + [np.int64] * 5 + [np.int32]
    for key, dtype in zip(COORD_KEYS, dtypes):
        assert c[key].dtype == dtype and c[key].ndim == 1 and c[key].flags.c_contiguous
        assert c[key].flags.writeable
    assert c["read_id"].shape == (36 * 5,)
    assert [s.decode("ascii") for s in c["read_id"].view("S36")] == reads.read_ids
    # One move of 5 samples per base, ts = 10, time order.
    assert (c["junction_sig"] == 10 + 5 * JUNCTION).all()
    assert (c["cca_a_sig"] == 10 + 5 * (JUNCTION - 1)).all()
    assert (c["junction_dwell"] == 5).all() and (c["cca_a_dwell"] == 5).all()
    assert (c["common_start_sig"] == 10 + 5 * (len(bb.REFERENCE) - 1)).all()  # the arm's last base
    assert (c["anchor_source"] == 0).all() and (c["mask_source"] == 0).all()
    assert (c["arm_resolved_depth"] == 3).all()
    again = reads.coords()
    assert all(np.array_equal(c[k], again[k]) for k in COORD_KEYS)


def test_junction_fallback_mask_equals_the_junction(tmp_path, fasta):
    # Count mode with more arm bases than the read has, and no positive offset.
    reads = anchored(bam_of(tmp_path, [bb.anchorable() for _ in range(3)]), fasta, offsets=[-1, 0],
                     count_arm_bases=1000)
    c = reads.coords()
    assert (c["mask_source"] == 3).all()
    assert np.array_equal(c["common_start_sig"], c["junction_sig"])
    assert (c["arm_resolved_depth"] == 0).all()


@pytest.mark.parametrize("first,second,kept", [(20, 40, 1), (40, 40, 0), (40, 20, 0)])
def test_best_mapq_wins_and_ties_keep_the_first(tmp_path, fasta, first, second, kept):
    name = str(uuid.uuid4())
    records = [bb.anchorable(name=name, mapq=first, ts=0), bb.anchorable(name=name, mapq=second, ts=1000)]
    reads = anchored(bam_of(tmp_path, records), fasta)
    assert reads.read_ids == [name] and reads.records_scanned == 2 and reads.skips == {}
    assert reads.coords()["junction_sig"][0] == [0, 1000][kept] + 5 * JUNCTION


def test_a_skipped_record_keeps_the_anchored_one(tmp_path, fasta):
    name = str(uuid.uuid4())
    reads = anchored(bam_of(tmp_path, [bb.anchorable(name=name), bb.anchorable(name=name, flag=256)]), fasta)
    assert reads.read_ids == [name]
    assert reads.skips == {"filtered": 1}


def test_two_batches_merge_like_one(tmp_path, fasta):
    # 8193 records: the duplicates straddle the batch boundary at 8192.
    names = [str(uuid.uuid4()) for _ in range(8193)]
    a, b = names[0], names[1]
    names[8191], names[8192] = b, a
    records = [bb.anchorable(name=n, ts=0, mapq=20) for n in names]
    records[8192] = bb.anchorable(name=a, ts=1000, mapq=40)  # replaces the first record of `a`
    records[8191] = bb.anchorable(name=b, ts=1000, mapq=20)  # ties with the first record of `b`: dropped
    reads = anchored(bam_of(tmp_path, records), fasta)
    assert reads.records_scanned == 8193
    assert reads.n_anchored == 8191 and reads.read_ids == sorted(set(names))
    sig = dict(zip(reads.read_ids, reads.coords()["junction_sig"]))
    assert sig[a] == 1000 + 5 * JUNCTION and sig[b] == 5 * JUNCTION


@pytest.mark.parametrize("ns,ts,types,junction_sig", [
    (70000, 10, (b"nsI", b"tsC"), 70000 - (10 + 5 * (JUNCTION + 1))),
    (-3, 10, (b"nsc", b"tsC"), -3 - (10 + 5 * (JUNCTION + 1))),
])
def test_integer_tag_types_samtools_picks(tmp_path, fasta, ns, ts, types, junction_sig):
    bam = bam_of(tmp_path, [bb.anchorable(ns=ns, ts=ts)])
    data = bb.decompressed(bam)
    assert all(t in data for t in types)
    reads = anchored(bam, fasta, orientation="reversed")
    assert reads.coords()["junction_sig"][0] == junction_sig  # the span mirrored against ns


# --- failures ----------------------------------------------------------------


def scan_error(bam, fasta):
    with pytest.raises(ValueError) as e:
        anchored(bam, fasta)
    return str(e.value)


def write_bytes(path, data):
    Path(path).write_bytes(data)
    return Path(path)


def test_open_failures_name_the_path(tmp_path, fasta, monkeypatch):
    monkeypatch.chdir(tmp_path)
    # A path that htslib would take for a URL is a file name here.
    for missing in [str(tmp_path / "missing.bam"), "data:,hello"]:
        with pytest.raises(FileNotFoundError) as e:
            anchored(missing, fasta)
        assert e.value.filename == missing


@pytest.mark.parametrize("data,message", [
    (b"", "unexpected end of file"),
    (b"BAM\x01 not compressed", "invalid BGZF header"),
    (bytes(bb.BGZF_EOF), "unexpected end of file"),
    (gzip.compress(bb.bam_header_bytes("", [])), "invalid BGZF header"),  # gzip without the BC field
])
def test_files_that_are_not_bgzf_bam(tmp_path, fasta, data, message):
    assert scan_error(write_bytes(tmp_path / "x.bam", data), fasta) == message


def test_damaged_streams(tmp_path, fasta):
    header = bb.bam_header_bytes("@SQ\tSN:r1\tLN:60\n", [("r1", 60)])
    good = bb.decompressed(bam_of(tmp_path, [bb.anchorable() for _ in range(3)]))
    header_end, records = bb.bam_records(good)
    last, size = records[-1]
    cases = {
        "invalid BAM header": [bb.bam_header_bytes("", [], magic=b"BAM\x02"),
                               b"BAM\x01" + struct.pack("<i", -1)],
        "SAM header and binary reference sequence dictionaries mismatch": [
            bb.bam_header_bytes("@SQ\tSN:r1\tLN:60\n", [("r2", 60)])],
        "unexpected end of file": [good[:last + 2], good[:last + 4], good[:-1],
                                        header + b"\xff\xff\xff\xff" + b"x" * 36],
    }
    for message, streams in cases.items():
        for i, data in enumerate(streams):
            assert scan_error(write_bytes(tmp_path / f"bad{i}.bam", bb.bgzf(data)), fasta) == message
    # A stream that ends right after a record reads completely.
    assert anchored(write_bytes(tmp_path / "ok.bam", bb.bgzf(good[:last + size])), fasta).n_anchored == 3
    assert header_end < last


def test_errors_come_in_file_order(tmp_path, fasta):
    header = bb.bam_header_bytes("@SQ\tSN:r1\tLN:60\n", [("r1", 60)])
    undecodable = struct.pack("<I", 4) + b"abcd"
    # A block that does not decode, then a stream that ends inside a size.
    bam = write_bytes(tmp_path / "bad.bam", bb.bgzf(header + undecodable + b"\x05\x00"))
    assert scan_error(bam, fasta).startswith("invalid BAM record: ")


def test_a_header_only_bam(tmp_path, fasta):
    bam = bam_of(tmp_path, [])
    reads = anchored(bam, fasta)
    assert (reads.n_anchored, reads.records_scanned, reads.skips, reads.read_ids) == (0, 0, {}, [])
    assert reads.orientation_votes == (0, 0)
    assert list(reads.coords()) == COORD_KEYS and all(len(v) == 0 for v in reads.coords().values())
    with pytest.raises(ValueError, match=r"^orientation check underpowered: 0 informative reads \(need 50\); pass "
                       r'orientation="time" or orientation="reversed" to override for small batches$'):
        anchored(bam, fasta, orientation=None)
    assert anchored(bam, fasta, orientation=None, min_orientation_votes=0).orientation == "time"


def test_nothing_anchors_without_geometry(tmp_path, fasta):
    records = [bb.anchorable(ref="other") for _ in range(4)]
    bam = bam_of(tmp_path, records, references=[("r1", 60), ("other", 60)])
    reads = anchored(bam, fasta, orientation="reversed")
    assert reads.n_anchored == 0 and reads.skips == {"no_geometry": 4} and reads.records_scanned == 4


def test_the_vote_settles_the_orientation(tmp_path, fasta):
    bam = bam_of(tmp_path, [bb.anchorable() for _ in range(50)])
    reads = anchored(bam, fasta, orientation=None)
    assert reads.orientation == "reversed" and reads.orientation_votes == (0, 50)
    assert anchored(bam, fasta, orientation="time").orientation_votes == (0, 50)


@pytest.mark.parametrize("value,shown", [("Time", '"Time"'), ('a"b\\\n\x01', '"a\\"b\\\\\\n\\u{1}"')])
def test_orientation_is_matched_exactly(tmp_path, fasta, value, shown):
    bam = bam_of(tmp_path, [bb.anchorable()])
    with pytest.raises(ValueError) as e:
        anchored(bam, fasta, orientation=value)
    assert str(e.value) == f"orientation must be time|reversed, got {shown}"


def test_reference_errors_become_value_errors_but_a_missing_file_is_not_found(tmp_path):
    bam = bam_of(tmp_path, [bb.anchorable()])
    empty = write_bytes(tmp_path / "empty.fa", b"\n")
    with pytest.raises(ValueError, match=f"^no records in reference FASTA {empty}$"):
        anchored(bam, empty)
    missing = tmp_path / "missing.fa"
    with pytest.raises(FileNotFoundError) as e:
        anchored(bam, missing)
    assert e.value.filename == str(missing)


@pytest.mark.parametrize("data,reason", [
    pytest.param(b">r1\nAC\xffGT\n", "FASTA line 2: non-ASCII byte 0xFF in sequence data", id="non-ASCII"),
    pytest.param(b">r1\nACGT\n>r1\nACGT\n", "duplicate reference name r1", id="duplicate name"),
    pytest.param(b"\nACGT\n>r1\nACGT\n", "FASTA line 2: sequence data before the first '>' header",
                 id="data before the first header"),
    pytest.param(b">r1\nACGT\n>  \nACGT\n", "FASTA line 3: empty reference name", id="empty name"),
    pytest.param(gzip.compress(b">r1\nACGT\n", mtime=0)[:-6], "reading FASTA: unexpected end of gzip stream",
                 id="truncated gzip"),
    pytest.param(b"\x1f\x8b\x08\x00 not deflate data", "reading FASTA: corrupt gzip stream: ", id="corrupt gzip"),
    pytest.param(Path("/dev/zero"), "FASTA line 1: sequence data before the first '>' header", id="/dev/zero"),
])
def test_the_reason_a_reference_is_refused_is_in_the_message(tmp_path, data, reason):
    bam = bam_of(tmp_path, [bb.anchorable()])
    ref = data if isinstance(data, Path) else write_bytes(tmp_path / "ref.fa", data)
    message = scan_error(bam, ref)
    assert message.startswith(f"reading reference {ref}: {reason}"), message
    if not reason.endswith(": "):
        assert message == f"reading reference {ref}: {reason}"


@contextlib.contextmanager
def streamed(tmp_path, path, form):
    """The bytes of `path` as another process writes them into a pipe: a
    named FIFO, or the /dev/fd/N path the shell's `<(cat path)` gives."""
    if form == "fifo":
        fifo = tmp_path / f"{path.name}.fifo"
        os.mkfifo(fifo)
        # Held open for reading, so that the writer's open completes at once:
        # the writer is there before the library opens the FIFO.
        held = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        write_end, given = os.open(fifo, os.O_WRONLY), str(fifo)
    else:
        held, write_end = os.pipe()
        given = f"/dev/fd/{held}"
    writer = subprocess.Popen(["cat", str(path)], stdout=write_end)
    os.close(write_end)
    try:
        yield given
    finally:
        os.close(held)  # a writer left blocked on a full pipe then ends
        writer.wait()


@pytest.mark.parametrize("form", ["fifo", "/dev/fd"])
@pytest.mark.parametrize("compressed", [False, True], ids=["plain", "gzip"])
def test_a_reference_through_a_pipe_loads(tmp_path, form, compressed):
    # More records than a pipe holds at once, each a design of its own.
    records = [(f"r{i}", bb.REFERENCE) for i in range(1, 2001)]
    fasta = bb.write_fasta(tmp_path / "ref.fa", records)
    if compressed:
        fasta = write_bytes(tmp_path / "ref.fa.gz", gzip.compress(fasta.read_bytes(), compresslevel=0))
    assert fasta.stat().st_size > 1 << 17
    bam = bam_of(tmp_path, [bb.anchorable() for _ in range(3)] + [bb.anchorable(ref="r2000")],
                 references=[("r1", 60), ("r2000", 60)])
    with streamed(tmp_path, fasta, form) as path:
        reads = anchored(bam, path)
    assert (reads.n_anchored, reads.records_scanned, reads.skips) == (4, 4, {})


# --- arguments and the class -------------------------------------------------


def test_empty_offsets_fail_before_any_file_is_opened(tmp_path):
    with pytest.raises(ValueError, match="^offsets must not be empty$"):
        AnchoredReads(tmp_path / "none.bam", tmp_path / "none.fa", [], 0, 3)


@pytest.mark.parametrize("kw,exc,message,param", [
    ({"offsets": "12"}, TypeError, "a str cannot be taken as a list of items", "offsets"),
    ({"offsets": 5}, TypeError, "'int' object is not an instance of 'Sequence'", "offsets"),
    ({"offsets": [2**31]}, OverflowError, "integer out of range", "offsets"),
    ({"count_arm_bases": -1}, OverflowError, "integer out of range", "count_arm_bases"),
    ({"count_arm_bases": 2**32}, OverflowError, "integer out of range",
     "count_arm_bases"),
    ({"min_mapq": 256}, OverflowError, "integer out of range", "min_mapq"),
    ({"motif_offset": -1}, OverflowError, None, "motif_offset"),
    ({"min_orientation_votes": 2**64}, OverflowError, None, "min_orientation_votes"),
    ({"orientation": 1}, TypeError, None, "orientation"),
    ({"bam_path": 1}, TypeError, None, "bam_path"),
])
def test_argument_conversion_errors(tmp_path, kw, exc, message, param):
    args = dict(bam_path=tmp_path / "a.bam", ref_fasta=tmp_path / "r.fa", offsets=[0], count_arm_bases=0,
                motif_offset=3)
    args.update(kw)
    with pytest.raises(exc) as e:
        AnchoredReads(**args)
    if message:
        assert str(e.value) == message
    assert e.value.__notes__ == [f"while processing '{param}'"]


def test_offsets_take_any_integer_sequence(tmp_path, fasta):
    bam = bam_of(tmp_path, [bb.anchorable()])
    assert anchored(bam, fasta, offsets=(3, -2)).n_anchored == 1
    assert anchored(bam, fasta, offsets=np.array([0, 3], dtype=np.int64)).n_anchored == 1


def test_class_surface(tmp_path, fasta):
    assert AnchoredReads.__doc__.startswith(
        'A scanned BAM, ready to extract windows and statistics in parallel.\n\n')
    # The keywords that settle the orientation are documented where the
    # underpowered vote's message sends the reader.
    for documented in ('orientation : {"time", "reversed"} or None', "min_orientation_votes : int"):
        assert documented in AnchoredReads.__doc__
    assert AnchoredReads.__text_signature__.startswith("(bam_path, ref_fasta, offsets, count_arm_bases, motif_offset")
    with pytest.raises(TypeError):
        type("Sub", (AnchoredReads,), {})
    assert AnchoredReads.read_ids.__doc__ == "Anchored read ids, deduplicated (best mapq wins) and sorted."
    assert AnchoredReads.orientation.__doc__ == '`"time"` or `"reversed"`.'
    assert AnchoredReads.orientation_votes.__doc__ == "Move-table frame votes as `(time, reversed)`."
    assert AnchoredReads.coords.__doc__.startswith("Per-read junction coordinates, WITHOUT touching POD5.")
    reads = anchored(bam_of(tmp_path, [bb.anchorable()]), fasta)
    with pytest.raises(ValueError, match="^call index_pod5 first$"):
        reads.read_ids_with_signal
    with pytest.raises(AttributeError):
        reads.n_anchored = 3


# --- thread counts, in fresh processes (the pool size is read once) ----------

SCAN_SCRIPT = """
import json, sys
import marrowfin
try:
    r = marrowfin.AnchoredReads(sys.argv[1], sys.argv[2], [-2, 0, 3, 6], 4, 3, orientation="time")
except ValueError as e:
    print(json.dumps({"error": str(e)}))
else:
    c = r.coords()
    print(json.dumps({"ids": r.read_ids, "skips": r.skips, "votes": r.orientation_votes,
                      "n": r.records_scanned, "coords": {k: v.tolist() for k, v in c.items()}}))
"""


def scan_in_process(bam, fasta, threads):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    env.pop("MARROWFIN_NUM_THREADS", None)
    if threads is not None:
        env["MARROWFIN_NUM_THREADS"] = str(threads)
    done = subprocess.run([sys.executable, "-c", SCAN_SCRIPT, str(bam), str(fasta)], env=env,
                          capture_output=True, text=True, check=True)
    assert done.stderr == ""  # htslib's own messages are silenced
    return json.loads(done.stdout)


@pytest.fixture(scope="module")
def varied_bam(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("varied")
    records = []
    for i in range(3000):
        kind = i % 10
        if kind == 1:
            records.append(bb.anchorable(flag=16))
        elif kind == 2:
            records.append(bb.anchorable(mapq=0))
        elif kind == 3:  # deletion over the junction: a neighbour's base anchors it
            records.append(bb.anchorable(cigar=f"{JUNCTION}M1D{59 - JUNCTION}M",
                                         seq=bb.REFERENCE[:JUNCTION] + bb.REFERENCE[JUNCTION + 1:]))
        else:
            records.append(bb.anchorable(ts=i, mapq=1 + i % 60))
    return bb.write_bam(tmp / "varied.bam", records), bb.write_fasta(tmp / "ref.fa")


def test_one_thread_and_the_full_pool_agree(varied_bam):
    one = scan_in_process(*varied_bam, 1)
    full = scan_in_process(*varied_bam, None)
    assert "error" not in one and one["n"] == 3000
    assert one == full


@pytest.mark.parametrize("threads", [1, 2, 8])
def test_a_bgzf_stream_cut_inside_a_block_fails(tmp_path, varied_bam, threads):
    data = varied_bam[0].read_bytes()
    starts = bb.bgzf_block_starts(data)
    assert len(starts) > 4
    middle = starts[len(starts) // 2]
    cut = write_bytes(tmp_path / "cut.bam", data[:middle + 40])  # inside a member's deflate data
    result = scan_in_process(cut, varied_bam[1], threads)
    assert "error" in result


@pytest.mark.parametrize("threads", [1, 2, 8])
def test_a_bgzf_stream_cut_at_a_block_boundary_is_truncated(tmp_path, varied_bam, threads):
    data = varied_bam[0].read_bytes()
    starts = bb.bgzf_block_starts(data)
    assert len(starts) > 4
    # Every member before the cut is whole: only the missing end-of-file marker shows the cut.
    cut = write_bytes(tmp_path / "cut.bam", data[:starts[len(starts) // 2]])
    assert scan_in_process(cut, varied_bam[1], threads) == {"error": NO_EOF_MARKER}


@pytest.mark.parametrize("form", ["fifo", "/dev/fd"])
def test_a_bam_through_a_pipe_loads_unless_truncated(tmp_path, varied_bam, form):
    bam, fasta = varied_bam
    from_file = anchored(bam, fasta)
    with streamed(tmp_path, bam, form) as path:
        from_pipe = anchored(path, fasta)
    assert from_pipe.records_scanned == from_file.records_scanned == 3000
    assert (from_pipe.read_ids, from_pipe.skips) == (from_file.read_ids, from_file.skips)
    data = bam.read_bytes()
    cut = write_bytes(tmp_path / "cut.bam", data[:bb.bgzf_block_starts(data)[-2]])
    with streamed(tmp_path, cut, form) as path:
        assert scan_error(path, fasta) == NO_EOF_MARKER
