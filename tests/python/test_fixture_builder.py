"""Checks of the POD5 fixture builder itself (it must be right for the reader's tests to mean anything)."""

import json
import shutil
import struct
import subprocess

import numpy as np
import pyarrow as pa
import pytest
import zstandard
from hypothesis import given, settings
from hypothesis import strategies as st

from tools.fixtures.pod5_builder import (
    FOOTER_MAGIC,
    SIGNATURE,
    ReadSpec,
    RunInfoSpec,
    build_footer,
    build_pod5,
    corrupt_signature,
    footer_span,
    parse_footer,
    read_embedded_tables,
    real_pod5_files,
    rebuild_footer,
    retype_column,
    set_footer_length,
    svb16_decode,
    svb16_encode,
    truncate_file,
    vbz_decode,
    vbz_encode,
    with_null_dictionary_entries,
    with_nulls,
    with_unread_bad_dictionary_values,
    zstd_frame,
)


def svb16_reference(samples):
    """The byte-by-byte rule: zig-zag deltas, one key bit per value, 1 or 2 data bytes."""
    keys = bytearray((len(samples) + 7) // 8)
    data = bytearray()
    prev = 0
    for i, x in enumerate(samples):
        d = (x - prev) & 0xFFFF
        prev = x
        d = d - 0x10000 if d >= 0x8000 else d
        z = ((d << 1) ^ (d >> 15)) & 0xFFFF
        if z >= 256:
            keys[i // 8] |= 1 << (i % 8)
            data += bytes([z & 0xFF, z >> 8])
        else:
            data.append(z)
    return bytes(keys + data)


int16_lists = st.lists(st.integers(-32768, 32767), max_size=80)


# --- VBZ -------------------------------------------------------------------


@pytest.mark.parametrize(
    "samples, stream",
    [
        ([0, 1, -1, 300], "08 00 02 03 5A 02"),
        ([32767, -32768], "01 FE FF 02"),
        # nine samples: the second key byte has only bit 0 in use
        ([0, 0, 0, 0, 0, 0, 0, 0, 200], "00 01 00 00 00 00 00 00 00 00 90 01"),
    ],
)
def test_vbz_worked_examples(samples, stream):
    expected = bytes.fromhex(stream)
    assert svb16_encode(samples) == expected
    frame = vbz_encode(samples)
    params = zstandard.get_frame_parameters(frame)
    assert params.content_size == len(expected)
    assert not params.has_checksum
    assert zstandard.ZstdDecompressor().decompress(frame) == expected
    assert vbz_decode(frame, len(samples)).tolist() == samples


def test_vbz_empty_chunk_is_no_frame():
    assert vbz_encode(np.zeros(0, np.int16)) == b""
    assert vbz_decode(b"", 0).size == 0
    assert vbz_decode(b"garbage", 0).size == 0


@settings(max_examples=300, deadline=None)
@given(int16_lists)
def test_svb16_matches_byte_rule_and_round_trips(samples):
    stream = svb16_encode(samples)
    assert stream == svb16_reference(samples)
    assert svb16_decode(stream, len(samples)).tolist() == samples
    assert vbz_decode(vbz_encode(samples), len(samples)).tolist() == samples


def test_svb16_prefix_and_truncation():
    samples = [5, -400, 7, 1000, 3, 2, 1, 0, -9, 30000]
    stream = svb16_encode(samples)
    assert svb16_decode(stream, 4, key_len=2).tolist() == samples[:4]
    with pytest.raises(ValueError):
        svb16_decode(stream, len(samples) + 1)
    with pytest.raises(ValueError):
        svb16_decode(stream[:-1], len(samples))


def test_frame_without_content_size_still_decodes():
    samples = list(range(-50, 50, 3))
    frame = zstd_frame(svb16_encode(samples), content_size=False)
    assert zstandard.get_frame_parameters(frame).content_size == zstandard.CONTENTSIZE_UNKNOWN
    assert vbz_decode(frame, len(samples)).tolist() == samples


# --- container layout --------------------------------------------------------


def layout_of(data):
    """Checks the invariants every generated file has and returns its parsed footer."""
    marker = data[8:24]
    assert data[:8] == SIGNATURE and data[-8:] == SIGNATURE
    assert data[-24:-8] == marker
    footer = parse_footer(data)
    start, length = footer_span(data)
    assert data[start - 8 : start] == FOOTER_MAGIC
    assert start + length + 8 == len(data) - 24
    for e in footer["contents"]:
        assert e["offset"] % 8 == 0
        assert data[e["offset"] - 16 : e["offset"]] == marker
        assert data[e["offset"] : e["offset"] + 6] == b"ARROW1"
    return footer


def rng_reads(n_reads, max_len=300, seed=0):
    rng = np.random.default_rng(seed)
    return [
        ReadSpec(signal=rng.integers(-32768, 32768, size=int(rng.integers(0, max_len))).astype(np.int16))
        for _ in range(n_reads)
    ]


def test_layout_without_signal_or_reads(tmp_path):
    built = build_pod5(tmp_path / "empty.pod5", [], run_infos=[])
    data = built.read_bytes()
    footer = layout_of(data)
    marker = data[8:24]
    assert data[24:40] == marker  # no signal table: two markers in a row at 8 and 24
    start, _ = footer_span(data)
    assert data[start - 40 : start - 8] == marker * 2  # no reads: two markers before the magic
    assert [e["content_type"] for e in footer["contents"]] == [4]
    assert read_embedded_tables(data)["run_info"].num_rows == 0


def test_layout_entry_order_and_offsets(tmp_path):
    reads = [ReadSpec(signal=np.arange(10, dtype=np.int16))]
    only_signal = build_pod5(tmp_path / "a.pod5", reads, include_reads=False)
    footer = layout_of(only_signal.read_bytes())
    assert [(e["content_type"], e["offset"]) for e in footer["contents"]][0] == (1, 24)
    assert [e["content_type"] for e in footer["contents"]] == [1, 4]

    full = build_pod5(tmp_path / "b.pod5", reads, software="sw", pod5_version="9.9.9", file_identifier="fid")
    footer = layout_of(full.read_bytes())
    assert [e["content_type"] for e in footer["contents"]] == [1, 4, 0]
    assert (footer["file_identifier"], footer["software"], footer["pod5_version"]) == ("fid", "sw", "9.9.9")
    assert {k: (e["offset"], e["length"]) for k, e in zip(("signal", "run_info", "reads"), footer["contents"])} == full.tables
    for table in read_embedded_tables(full.path).values():
        assert table.schema.metadata == {
            b"MINKNOW:file_identifier": b"fid", b"MINKNOW:pod5_version": b"9.9.9", b"MINKNOW:software": b"sw"
        }


def test_footer_leaves_zero_scalars_out():
    footer = build_footer("f", "s", "v", [(0, 10, 0), (24, 5, 1)])
    root = struct.unpack_from("<I", footer, 0)[0]
    vec_field = root + struct.unpack_from("<H", footer, root - struct.unpack_from("<i", footer, root)[0] + 10)[0]
    vec = vec_field + struct.unpack_from("<I", footer, vec_field)[0]
    vtables = []
    for i in range(2):
        slot = vec + 4 + 4 * i
        t = slot + struct.unpack_from("<I", footer, slot)[0]
        assert t % 8 == 0  # 64-bit fields aligned
        v = t - struct.unpack_from("<i", footer, t)[0]
        size = struct.unpack_from("<H", footer, v)[0]
        vtables.append(list(struct.unpack_from(f"<{(size - 4) // 2}H", footer, v + 4)))
    assert vtables[0] == [0, 16]  # reads at offset 0: neither offset nor content_type stored
    assert vtables[1] == [8, 16, 0, 6]  # format 0 absent, content_type present

    bare = build_footer("f", "s", "v", [], omit=("file_identifier", "software", "pod5_version", "contents"))
    root = struct.unpack_from("<I", bare, 0)[0]
    assert struct.unpack_from("<H", bare, root - struct.unpack_from("<i", bare, root)[0])[0] == 4


def test_footer_defaults_when_fields_absent(tmp_path):
    built = build_pod5(tmp_path / "x.pod5", [], footer_omit=("software", "pod5_version"))
    footer = parse_footer(built.read_bytes())
    assert (footer["software"], footer["pod5_version"]) == ("", "1.0.0")
    assert footer["file_identifier"] == built.file_identifier


FBS = """
table EmbeddedFile { offset:long; length:long; format:short; content_type:short; }
table Footer { file_identifier:string; software:string; pod5_version:string; contents:[EmbeddedFile]; }
root_type Footer;
"""


@pytest.mark.skipif(shutil.which("flatc") is None, reason="flatc not installed")
def test_footer_agrees_with_flatc(tmp_path):
    entries = [(24, 100, 1), (0, 5, 0), (128, 7, 4, 3), (2**63 + 5, 1, -1)]
    (tmp_path / "footer.fbs").write_text(FBS)
    (tmp_path / "footer.bin").write_bytes(build_footer("id", "sw", "0.3.44", entries))
    subprocess.run(
        ["flatc", "--json", "--raw-binary", "--strict-json", "--defaults-json", "-o", str(tmp_path),
         str(tmp_path / "footer.fbs"), "--", str(tmp_path / "footer.bin")],
        check=True, capture_output=True,
    )
    got = json.loads((tmp_path / "footer.json").read_text())
    assert (got["file_identifier"], got["software"], got["pod5_version"]) == ("id", "sw", "0.3.44")
    assert [(e["offset"], e["length"], e["content_type"], e["format"]) for e in got["contents"]] == [
        (24, 100, 1, 0), (0, 5, 0, 0), (128, 7, 4, 3), (-(2**63) + 5, 1, -1, 0)
    ]


# --- table contents ------------------------------------------------------------


@pytest.mark.parametrize("form", ["vbz", "raw"])
def test_signal_rows_chunks_and_batches(tmp_path, form):
    reads = [
        ReadSpec(signal=np.arange(250, dtype=np.int16) * 131),
        ReadSpec(signal=np.zeros(0, np.int16)),
        ReadSpec(signal=np.array([-32768, 32767, 0], np.int16)),
    ]
    built = build_pod5(tmp_path / "s.pod5", reads, signal=form, chunk_size=100, signal_batch_size=[2, 0, 2])
    assert built.signal_rows == [[0, 1, 2], [], [3]]
    tables = read_embedded_tables(built.path)
    sig = tables["signal"]
    assert [b.num_rows for b in sig.to_batches()] == [2, 0, 2]
    assert sig.column("samples").to_pylist() == [100, 100, 50, 3]
    owners = [0, 0, 0, 2]
    assert sig.column("read_id").to_pylist() == [bytes.fromhex(reads[i].read_id.replace("-", "")) for i in owners]
    chunks = sig.column("signal").to_pylist()
    if form == "vbz":
        decoded = [vbz_decode(c, n) for c, n in zip(chunks, sig.column("samples").to_pylist())]
    else:
        assert pa.types.is_large_list(sig.schema.field("signal").type)
        decoded = [np.array(c, np.int16) for c in chunks]
    assert np.concatenate(decoded).tolist() == np.concatenate([r.signal for r in reads]).tolist()
    assert tables["reads"].column("signal").to_pylist() == [[0, 1, 2], [], [3]]
    assert tables["reads"].column("num_samples").to_pylist() == [250, 0, 3]


def test_reads_and_run_info_values(tmp_path):
    runs = [RunInfoSpec(acquisition_id="A", context_tags=[("a", "1"), ("b", None), ("a", "2")]),
            RunInfoSpec(acquisition_id="B", sample_rate=5000, acquisition_start_time=-5)]
    reads = [ReadSpec(end_reason="signal_negative", pore_type="p1", run_info=1, channel=65535, num_samples=7),
             ReadSpec(end_reason="Unknown", pore_type="p2", read_number=9, start_sample=2**40)]
    built = build_pod5(tmp_path / "r.pod5", reads, runs, read_batch_size=[0, 2])
    tables = read_embedded_tables(built.path)
    rd = tables["reads"]
    assert [b.num_rows for b in rd.to_batches()] == [0, 2]
    row = rd.to_pylist()
    assert [r["end_reason"] for r in row] == ["signal_negative", "Unknown"]
    assert [r["run_info"] for r in row] == ["B", "A"]
    assert [r["channel"] for r in row] == [65535, 1]
    assert row[0]["num_samples"] == 7 and row[1]["start"] == 2**40 and row[1]["read_number"] == 9
    # dictionary keys are positions in first-seen order, not end-reason codes
    assert rd.column("end_reason").chunk(1).indices.to_pylist() == [0, 1]
    ri = tables["run_info"].to_pylist()
    assert ri[0]["context_tags"] == [("a", "1"), ("b", None), ("a", "2")]
    assert ri[1]["sample_rate"] == 5000
    assert tables["run_info"].column("acquisition_start_time").cast(pa.int64()).to_pylist() == [0, -5]


def test_reads_batch_transform_and_column_helpers(tmp_path):
    reads = [ReadSpec(read_number=i) for i in range(4)]

    def transform(i, batch):
        batch = retype_column(batch, "channel", pa.uint32())
        for name in ("read_number", "pore_type", "signal"):
            batch = with_nulls(batch, name, [True, False])
        return batch

    built = build_pod5(tmp_path / "t.pod5", reads, read_batch_size=2, reads_batch_transform=transform)
    rd = read_embedded_tables(built.path)["reads"]
    assert rd.schema.field("channel").type == pa.uint32()
    assert rd.column("read_number").to_pylist() == [None, 1, None, 3]
    assert rd.column("pore_type").to_pylist() == [None, "not_set"] * 2
    assert rd.column("signal").to_pylist() == [None, []] * 2
    # a null keeps the value stored in its slot
    assert [b.column("read_number").buffers()[1].to_pybytes()[:4] for b in rd.to_batches()][1] == struct.pack("<I", 2)


def test_unread_bad_dictionary_values_pass_the_structural_check_only(tmp_path):
    reads = [ReadSpec(read_number=i, pore_type=p) for i, p in enumerate(["r9", "r10", "r9"])]
    built = build_pod5(tmp_path / "t.pod5", reads, read_batch_size=2,
                       reads_batch_transform=lambda i, b: with_unread_bad_dictionary_values(b))
    batches = read_embedded_tables(built.path)["reads"].to_batches()
    assert [b.column("pore_type").indices.to_pylist() for b in batches] == [[0, 1], [0]]
    for batch in batches:
        assert batch.column("pore_type").dictionary[:2].to_pylist() == ["r9", "r10"]
        assert len(batch.column("pore_type").dictionary) == 4
        batch.validate()
        with pytest.raises(pa.ArrowInvalid, match="out of bounds"):
            batch.validate(full=True)


def test_null_dictionary_entries_keep_their_texts_and_the_keys(tmp_path):
    reads = [ReadSpec(read_number=i, end_reason=e) for i, e in enumerate(["mux_change", "paused", "mux_change"])]
    built = build_pod5(tmp_path / "t.pod5", reads, read_batch_size=2,
                       reads_batch_transform=lambda i, b: with_null_dictionary_entries(b, "end_reason", [1]))
    batches = read_embedded_tables(built.path)["reads"].to_batches()
    assert [b.column("end_reason").indices.to_pylist() for b in batches] == [[0, 1], [0]]
    for batch in batches:
        values = batch.column("end_reason").dictionary
        assert values.to_pylist() == ["mux_change", None]
        assert values.buffers()[2].to_pybytes() == b"mux_changepaused"  # the text stays under the null
        batch.validate(full=True)
    with pytest.raises(KeyError):
        with_null_dictionary_entries(batches[0], "no_such_column", [0])


# --- real files ------------------------------------------------------------------

REAL = {
    "converted_2020.pod5": ("1de37037-6492-42e1-ad24-2695bb14ffa8", 16, 10),
    "minknow_22_12.pod5": ("038491a0-2113-4ba1-894a-e3f1fef96839", 4, 4),
}


@pytest.mark.parametrize("path", real_pod5_files(), ids=lambda p: p.name)
def test_real_files_parse_and_decode(path):
    file_id, signal_rows, n_reads = REAL[path.name]
    footer = layout_of(path.read_bytes())
    assert (footer["file_identifier"], footer["software"], footer["pod5_version"]) == (file_id, "Python API", "0.2.4")
    assert [e["content_type"] for e in footer["contents"]] == [1, 4, 0]
    tables = read_embedded_tables(path)
    assert (tables["signal"].num_rows, tables["run_info"].num_rows, tables["reads"].num_rows) == (signal_rows, 1, n_reads)
    sig = tables["signal"]
    lengths = [vbz_decode(c, n).size for c, n in zip(sig.column("signal").to_pylist(), sig.column("samples").to_pylist())]
    per_read = [sum(lengths[r] for r in rows) for rows in tables["reads"].column("signal").to_pylist()]
    assert per_read == tables["reads"].column("num_samples").to_pylist()
    assert all(zstandard.get_frame_parameters(c).content_size > 0 for c in sig.column("signal").to_pylist())


@pytest.mark.parametrize("path", real_pod5_files(), ids=lambda p: p.name)
def test_default_schemas_follow_real_files(tmp_path, path):
    real = read_embedded_tables(path)
    ours = read_embedded_tables(build_pod5(tmp_path / "o.pod5", [ReadSpec(signal=np.ones(3, np.int16))]).path)
    assert ours["signal"].schema.remove_metadata().equals(real["signal"].schema.remove_metadata(), check_metadata=True)
    assert ours["run_info"].schema.remove_metadata().equals(real["run_info"].schema.remove_metadata())
    n = len(real["reads"].schema)
    assert pa.schema(list(ours["reads"].schema)[:n]).equals(real["reads"].schema.remove_metadata(), check_metadata=True)


# --- damage helpers ------------------------------------------------------------------


def test_damage_helpers(tmp_path):
    built = build_pod5(tmp_path / "d.pod5", [ReadSpec(signal=np.arange(5, dtype=np.int16))])
    data = built.read_bytes()
    n = len(data)
    assert struct.unpack_from("<Q", set_footer_length(data, n - 40), n - 32)[0] == n - 40
    assert corrupt_signature(data)[:8] != SIGNATURE and corrupt_signature(data)[-8:] == SIGNATURE
    assert corrupt_signature(data, at_end=True)[-8:] != SIGNATURE
    moved = rebuild_footer(data, entries=[(24, n, 1)], software="x")
    footer = parse_footer(moved)
    assert footer["software"] == "x" and footer["contents"] == [{"offset": 24, "length": n, "format": 0, "content_type": 1}]
    assert truncate_file(built.path, 43) == data[:43] and built.path.stat().st_size == 43
