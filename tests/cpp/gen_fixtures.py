"""Writes the files the C++ tests read from their generated-data directory.

For each real sample file, and for a few files made with the fixture builder
(compressed IPC buffers, UInt32 channels, empty batches, null slots), writes
`<name>.expected`: every reads-table row and every run-information row as
pyarrow reads them from the embedded tables, one line each, in the form of
tests/cpp/record_text.hpp. Builder files are written beside it as
`<name>.pod5`.

Usage: gen_fixtures.py OUT_DIR [OUT_DIR ...]
"""

from __future__ import annotations

import shutil
import sys
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.ipc as ipc

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))

from tests.cpp import refine_references  # noqa: E402
from tools.fixtures.pod5_builder import (  # noqa: E402
    END_REASONS,
    ReadSpec,
    RunInfoSpec,
    build_pod5,
    parse_footer,
    real_pod5_files,
    with_nulls,
)

# ---------------------------------------------------------------------------
# Stored slots (validity ignored), as the library reads them
# ---------------------------------------------------------------------------


def slots(arr: pa.Array, dtype) -> np.ndarray:
    n = arr.offset + len(arr)
    return np.frombuffer(arr.buffers()[1], dtype=dtype, count=n)[arr.offset :]


def bool_slots(arr: pa.Array) -> np.ndarray:
    bits = np.unpackbits(np.frombuffer(arr.buffers()[1], dtype=np.uint8), bitorder="little")
    return bits[arr.offset : arr.offset + len(arr)]


def text_slots(arr: pa.Array) -> list[bytes]:
    offsets = np.frombuffer(arr.buffers()[1], dtype=np.int32, count=arr.offset + len(arr) + 1)[arr.offset :]
    data = arr.buffers()[2].to_pybytes() if arr.buffers()[2] is not None else b""
    return [data[offsets[i] : offsets[i + 1]] for i in range(len(arr))]


def column(batch: pa.RecordBatch, name: str, accept):
    for i, f in enumerate(batch.schema):
        if f.name == name:
            return batch.column(i) if accept(f.type) else None
    return None


def is_text_dict(t) -> bool:
    return pa.types.is_dictionary(t) and t.index_type == pa.int16() and t.value_type == pa.string()


NO_RUN = 2**32 - 1


def is_(t0):
    return lambda t: t == t0


# ---------------------------------------------------------------------------
# Record lines
# ---------------------------------------------------------------------------


def text(b: bytes) -> str:
    return "x" + b.hex()


def bits(values: np.ndarray) -> list[str]:
    return [f"{v:08x}" for v in np.asarray(values, dtype=np.float32).view(np.uint32)]


def read_lines(batch: pa.RecordBatch, run_positions: dict[bytes, int]) -> list[str]:
    n = batch.num_rows
    ids = column(batch, "read_id", lambda t: t == pa.binary(16))
    raw_ids = ids.buffers()[1].to_pybytes()
    signal = column(batch, "signal", is_(pa.list_(pa.uint64())))
    sig_offsets = np.frombuffer(signal.buffers()[1], dtype=np.int32, count=signal.offset + n + 1)[signal.offset :]
    sig_values = slots(signal.values, np.uint64)

    def num(name, t, dtype, absent=None):
        c = column(batch, name, is_(t))
        if c is None:
            return [absent] * n
        return list(slots(c, dtype))

    def f32(name, absent=None):
        c = column(batch, name, is_(pa.float32()))
        return bits(slots(c, np.float32) if c is not None else np.full(n, absent, dtype=np.float32))

    channel = column(batch, "channel", is_(pa.uint32()))
    channel = slots(channel, np.uint32) if channel is not None else slots(column(batch, "channel", is_(pa.uint16())), np.uint16)

    def dict_texts(name):
        c = column(batch, name, is_text_dict)
        keys = slots(c.indices, np.int16)
        values = text_slots(c.dictionary)
        return [values[k] if 0 <= k < len(values) else None for k in keys]

    pores = [t or b"" for t in dict_texts("pore_type")]
    ends = [END_REASONS.index(t.decode()) if t is not None and t.decode() in END_REASONS else 0 for t in dict_texts("end_reason")]
    # A read's run: the first run-information row holding its run_info text
    # (an acquisition id); 2^32 - 1 when none does. Keys of a dictionary of
    # other values are positions.
    runs = column(batch, "run_info", lambda t: pa.types.is_dictionary(t))
    if pa.types.is_string(runs.type.value_type):
        run_info = [NO_RUN if t is None else run_positions.get(t, NO_RUN) for t in dict_texts("run_info")]
    else:
        run_info = [int(k) & 0xFFFFFFFF for k in slots(runs.indices, np.int16)]
    forced = bool_slots(column(batch, "end_reason_forced", is_(pa.bool_())))
    cols = dict(
        read_number=num("read_number", pa.uint32(), np.uint32),
        start=num("start", pa.uint64(), np.uint64),
        num_minknow_events=num("num_minknow_events", pa.uint64(), np.uint64),
        num_samples=num("num_samples", pa.uint64(), np.uint64),
        since_mux=num("num_reads_since_mux_change", pa.uint32(), np.uint32, 0),
        well=num("well", pa.uint8(), np.uint8),
        cal_offset=f32("calibration_offset"),
        cal_scale=f32("calibration_scale"),
        median_before=f32("median_before"),
        tss=f32("tracked_scaling_scale", 1.0),
        tsh=f32("tracked_scaling_shift", 0.0),
        pss=f32("predicted_scaling_scale", 1.0),
        psh=f32("predicted_scaling_shift", 0.0),
        tsm=f32("time_since_mux_change", 0.0),
        # A level column the file lacks was never measured: NaN.
        opl=f32("open_pore_level", np.nan),
        eopl=f32("expected_open_pore_level", np.nan),
        srl=f32("selected_read_level", np.nan),
    )
    lines = []
    for i in range(n):
        rows = ",".join(str(v) for v in sig_values[sig_offsets[i] : sig_offsets[i + 1]])
        c = {k: v[i] for k, v in cols.items()}
        parts = [
            raw_ids[(ids.offset + i) * 16 : (ids.offset + i + 1) * 16].hex(),
            c["read_number"], c["start"], channel[i], c["well"], text(pores[i]),
            c["cal_offset"], c["cal_scale"], c["median_before"], ends[i], int(forced[i]), run_info[i],
            c["num_minknow_events"], c["tss"], c["tsh"], c["pss"], c["psh"], c["since_mux"], c["tsm"],
            c["num_samples"], c["opl"], c["eopl"], c["srl"], "r:" + rows,
        ]
        lines.append("read " + " ".join(str(p) for p in parts))
    return lines


RUN_INFO_TEXTS = (
    "experiment_name", "flow_cell_id", "flow_cell_product_code", "protocol_name", "protocol_run_id",
)
RUN_INFO_TEXTS_2 = (
    "sequencing_kit", "sequencer_position", "sequencer_position_type", "software", "system_name", "system_type",
)


def map_text(arr: pa.MapArray | None, i: int) -> str:
    if arr is None:
        return "m:"
    offsets = np.frombuffer(arr.buffers()[1], dtype=np.int32, count=arr.offset + len(arr) + 1)[arr.offset :]
    entries = arr.values
    keys, items = entries.field(0), entries.field(1)
    key_texts, item_texts = text_slots(keys), text_slots(items)
    out = {}
    for j in range(offsets[i], offsets[i + 1]):
        if keys[j].is_valid and items[j].is_valid:
            out[key_texts[j]] = item_texts[j]
    return "m:" + ",".join(sorted(f"{k.hex()}={v.hex()}" for k, v in out.items()))


def run_info_lines(batch: pa.RecordBatch) -> list[str]:
    def texts(name):
        c = column(batch, name, is_(pa.string()))
        return text_slots(c) if c is not None else [b""] * batch.num_rows

    def ms(name):
        c = column(batch, name, lambda t: pa.types.is_timestamp(t) and t.unit == "ms")
        return list(slots(c, np.int64)) if c is not None else [0] * batch.num_rows

    def maps(name):
        return column(batch, name, lambda t: pa.types.is_map(t) and t.key_type == pa.string() and t.item_type == pa.string())

    cols = {name: texts(name) for name in ("acquisition_id", "sample_id") + RUN_INFO_TEXTS + RUN_INFO_TEXTS_2}
    adc_max = slots(column(batch, "adc_max", is_(pa.int16())), np.int16)
    adc_min = slots(column(batch, "adc_min", is_(pa.int16())), np.int16)
    rate = slots(column(batch, "sample_rate", is_(pa.uint16())), np.uint16)
    start, protocol_start = ms("acquisition_start_time"), ms("protocol_start_time")
    context, tracking = maps("context_tags"), maps("tracking_id")
    lines = []
    for i in range(batch.num_rows):
        parts = [text(cols["acquisition_id"][i]), start[i], adc_max[i], adc_min[i]]
        parts += [text(cols[n][i]) for n in RUN_INFO_TEXTS]
        parts += [protocol_start[i], text(cols["sample_id"][i]), rate[i]]
        parts += [text(cols[n][i]) for n in RUN_INFO_TEXTS_2]
        parts += [map_text(context, i), map_text(tracking, i)]
        lines.append("run_info " + " ".join(str(p) for p in parts))
    return lines


def expected_lines(pod5: Path) -> list[str]:
    data = pod5.read_bytes()
    tables = {}
    for e in parse_footer(data)["contents"]:
        tables.setdefault(e["content_type"], data[e["offset"] : e["offset"] + e["length"]])
    lines = [f"path {pod5}"]
    run_infos = ipc.open_file(pa.BufferReader(tables[4]))
    run_batches = [run_infos.get_batch(b) for b in range(run_infos.num_record_batches)]
    acquisition_ids = [t for b in run_batches for t in text_slots(column(b, "acquisition_id", is_(pa.string())))]
    run_positions: dict[bytes, int] = {}
    for position, acquisition_id in enumerate(acquisition_ids):
        run_positions.setdefault(acquisition_id, position)
    reads = ipc.open_file(pa.BufferReader(tables[0]))
    lines.append(f"batches {reads.num_record_batches}")
    for b in range(reads.num_record_batches):
        batch = reads.get_batch(b)
        lines.append(f"batch {b} {batch.num_rows}")
        lines += read_lines(batch, run_positions)
    for batch in run_batches:
        lines += run_info_lines(batch)
    return lines


# ---------------------------------------------------------------------------
# Builder files
# ---------------------------------------------------------------------------


def builder_files(out: Path) -> list[Path]:
    rng = np.random.default_rng(7)

    def reads(n, first_channel):
        return [
            ReadSpec(
                signal=rng.integers(-2000, 2000, size=int(rng.integers(0, 300))),
                read_number=i, start_sample=1000 * i, channel=first_channel + i, well=i % 4,
                pore_type=["r9", "r10"][i % 2], end_reason=["signal_positive", "Unknown", "paused "][i % 3],
                end_reason_forced=bool(i % 2), run_info=i % 2, calibration_offset=-237.5 + i,
                calibration_scale=0.1 * (i + 1), open_pore_level=200.0 + i,
            )
            for i in range(n)
        ]

    run_infos = [
        RunInfoSpec(acquisition_id="acq0", context_tags=[("a", "1"), ("b", None), ("a", "2")], experiment_name="exp"),
        RunInfoSpec(acquisition_id="acq1", tracking_id={"asic": "x"}, sample_rate=5000, adc_min=-4096),
    ]
    zstd = build_pod5(
        out / "zstd_u32.pod5", reads(5, 70000), run_infos, signal_batch_size=2, read_batch_size=[2, 0, 3],
        ipc_compression="zstd", channel_type=pa.uint32(), chunk_size=64,
    )
    lz4 = build_pod5(
        out / "lz4_nulls.pod5", reads(4, 1), run_infos[:1], ipc_compression="lz4",
        reads_batch_transform=lambda i, b: with_nulls(b, "num_samples", [True, False, True, False]),
    )
    return [zstd.path, lz4.path]


def write_unicode_upper(out: Path) -> None:
    """Every code point but the surrogates, and Python's upper-casing of it."""
    text = "".join(chr(c) for c in range(0x110000) if not 0xD800 <= c < 0xE000)
    (out / "unicode_all.txt").write_bytes(text.encode())
    (out / "unicode_all_upper.txt").write_bytes(text.upper().encode())


def main(argv: list[str]) -> int:
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    first = Path(argv[1]).resolve()
    first.mkdir(parents=True, exist_ok=True)
    for out in [first, *(Path(a).resolve() for a in argv[2:])]:
        for stale in out.glob("*.expected"):  # e.g. of sample files no longer present
            stale.unlink()
    files = [(f"real_{p.stem}", p) for p in real_pod5_files()]
    files += [(p.stem, p) for p in builder_files(first)]
    for name, pod5 in files:
        (first / f"{name}.expected").write_text("\n".join(expected_lines(pod5)) + "\n")
    write_unicode_upper(first)
    for out in [first, *(Path(a).resolve() for a in argv[2:])]:
        out.mkdir(parents=True, exist_ok=True)
        refine_references.write(out)
    for other in (Path(a).resolve() for a in argv[2:]):
        other.mkdir(parents=True, exist_ok=True)
        write_unicode_upper(other)
        for name, pod5 in files:
            lines = expected_lines(pod5)
            if pod5.parent == first:
                target = other / pod5.name
                shutil.copyfile(pod5, target)
                lines[0] = f"path {target}"
            (other / f"{name}.expected").write_text("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
