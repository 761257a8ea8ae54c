"""The counting routes (len(), read_count, len(DatasetReader)) refuse every
reads-table footer that the routes reading the table refuse as a footer:
the Arrow IPC Footer flatbuffer at the table's end, checked as Arrow's reader
checks it on opening the table (its structure, and the schema it holds) and
before reading a batch (its Blocks). They refuse it with Arrow's text,
naming the file; where the reading routes accept the file, the counts agree
with iteration.

A footer sound in itself may contradict the messages its Blocks point at
(their lengths, their kind) or the dictionaries the schema needs: the reading
routes refuse it when they read the batches, and so do the counts, with the
text iteration gives. Only a column whose type no longer fits its batch's
buffers is left to the decoders (TYPE_MISFITS): it is counted.

The cases are one bit flipped in every byte of the footer of a small file
(which bit turns with the byte's place), every byte of the footers of the
real sample files turned over, and the footer cut short by 1 to 40 bytes.
Arrow's own reader (pyarrow opening the table) tells which footers it
refuses on opening; the Blocks are refused before a batch is read, with the
texts listed below."""

import struct

import pyarrow as pa
import pyarrow.ipc as ipc
import pytest

import marrowfin
from tools.fixtures.pod5_builder import ReadSpec, build_pod5
from tools.fixtures.pod5_builder.assembly import real_pod5_files
from tools.fixtures.pod5_builder.footer import table_span

# What the reading routes say of a Block that Arrow refuses before reading it.
BLOCK_REFUSALS = ("Invalid Block in IPC file footer", "Unaligned block in IPC file")
# What the decoders say of a column whose type no longer fits its batch:
# the one refusal of the reading routes that the counts do not make.
TYPE_MISFITS = ("In column ", "Invalid field data: ", "Invalid UUID: ", "buffer_index out of range",
                "Array length did not match record batch length")


def layout(data, offset, length):
    """The file's bytes, where its reads table lies and its IPC footer's place and length."""
    end = offset + length
    footer_length = struct.unpack_from("<i", data, end - 10)[0]
    return data, (offset, end), end - 10 - footer_length, footer_length


@pytest.fixture(scope="module")
def sound(tmp_path_factory):
    """A 4-read file in two batches (layout)."""
    built = build_pod5(tmp_path_factory.mktemp("sound") / "f.pod5",
                       [ReadSpec(read_number=i) for i in range(4)], read_batch_size=3)
    return layout(built.read_bytes(), *built.tables["reads"])


def flipped(sound, at, mask=None):
    data, _, footer, _ = sound
    damaged = bytearray(data)
    damaged[footer + at] ^= (1 << (at * 3 % 8)) if mask is None else mask
    return bytes(damaged)


def cut(sound, n):
    """The footer without its last n bytes: n zero bytes before it keep every other byte in place."""
    data, (_, end), footer, length = sound
    return (data[:footer] + bytes(n) + data[footer:end - 10 - n] + struct.pack("<i", length - n)
            + data[end - 6:])


def outcome(call):
    # A damaged id column is a ValueError, as every bad id is.
    try:
        return call(), None
    except (marrowfin.Pod5Error, ValueError) as e:
        return None, str(e)


def arrow_refusal(table_bytes, reading_refusals):
    """Arrow's text when it refuses the footer itself, else None."""
    try:
        ipc.open_file(pa.BufferReader(table_bytes))
    except (pa.ArrowInvalid, pa.ArrowIOError, pa.ArrowNotImplementedError, pa.ArrowKeyError) as e:
        return str(e)
    for refusal in reading_refusals:
        for text in BLOCK_REFUSALS:
            if refusal and text in refusal:
                return text
    return None


def check(path, data, sound):
    path.write_bytes(data)
    begin, end = sound[1]
    p = str(path)
    ids, ids_refused = outcome(lambda: marrowfin.Reader(p).read_ids())
    records, iteration_refused = outcome(lambda: list(marrowfin.Reader(p)))
    counts = {
        "len(Reader)": outcome(lambda: len(marrowfin.Reader(p))),
        "Reader.read_count": outcome(lambda: marrowfin.Reader(p).read_count),
        "len(DatasetReader)": outcome(lambda: len(marrowfin.DatasetReader([p]))),
    }
    refused = arrow_refusal(data[begin:end], (ids_refused, iteration_refused))
    if refused:
        assert ids_refused or iteration_refused
        for route, (count, refusal) in counts.items():
            assert count is None, f"{route} counts {count} reads in a footer Arrow refuses: {refused}"
            assert refusal.startswith(f"{p}: Arrow error: ") and refusal.endswith(refused), (route, refusal)
        return "refused"
    if ids_refused is None and iteration_refused is None:
        for route, (count, refusal) in counts.items():
            assert refusal is None and count == len(records) == len(ids), (route, count, refusal)
        return "read"
    reading_refusal = iteration_refused or ids_refused
    if any(text in reading_refusal for text in TYPE_MISFITS):
        return "refused by the decoders"
    # A message or dictionary the footer contradicts: refused as iteration refuses it.
    for route, (count, refusal) in counts.items():
        assert count is None, f"{route} counts {count} reads where reading refuses: {reading_refusal}"
        assert refusal.removeprefix(f"{p}: ") == reading_refusal.removeprefix(f"{p}: "), (route, refusal)
    return "refused at a message"


def test_every_footer_refused_by_the_reading_routes_is_refused_by_the_counts(sound, tmp_path):
    seen = {}
    for at in range(sound[3]):
        # Each case its own file: an open reader never sees another case's bytes.
        kind = check(tmp_path / f"flip{at}.pod5", flipped(sound, at), sound)
        seen[kind] = seen.get(kind, 0) + 1
    # Enough of each outcome for the test to mean something.
    assert seen["refused"] > 500 and seen["read"] > 300 and seen["refused at a message"] > 20, seen


@pytest.mark.parametrize("path", real_pod5_files(), ids=lambda p: p.name)
def test_every_byte_of_a_real_footer_turned_over(path, tmp_path):
    data = path.read_bytes()
    real = layout(data, *table_span(data, "reads"))
    seen = {}
    for at in range(real[3]):
        kind = check(tmp_path / f"turned{at}.pod5", flipped(real, at, 0xFF), real)
        seen[kind] = seen.get(kind, 0) + 1
    assert seen["refused"] > 500 and seen["read"] > 100, seen


@pytest.mark.parametrize("n", range(1, 41))
def test_a_footer_cut_short_is_refused_by_every_route(sound, tmp_path, n):
    assert check(tmp_path / "cut.pod5", cut(sound, n), sound) == "refused"


def record_batch_blocks(data, footer, field_index=3):
    """The places of the Blocks (offset i64, metadata length i32, body length i64) of the footer at
    `footer`: its record batches' (Footer field 3), or its dictionaries' (field 2)."""
    root = footer + struct.unpack_from("<I", data, footer)[0]
    vtable = root - struct.unpack_from("<i", data, root)[0]
    field = struct.unpack_from("<H", data, vtable + 4 + 2 * field_index)[0]
    vector = root + field + struct.unpack_from("<I", data, root + field)[0]
    return [vector + 4 + 24 * i for i in range(struct.unpack_from("<I", data, vector)[0])]


@pytest.mark.parametrize("indexed", [False, True], ids=["walked", "claimed by a sidecar"])
@pytest.mark.parametrize("which, change, text", [
    (0, (8, "<i", lambda n: n + 8), "Message metadata too long by 8 bytes"),
    (-1, (16, "<q", lambda n: n + 8), "advertised body size is"),
    (-1, (8, "<i", lambda n: 8), "flatbuffer size"),  # the prefix alone
], ids=["first batch's metadata", "last batch's body", "last batch's metadata"])
def test_a_block_the_count_reads_is_held_to_its_message(tmp_path, indexed, which, change, text):
    """The first and last batch are read by every count, a sidecar's claimed total included."""
    path = tmp_path / "f.pod5"
    built = build_pod5(path, [ReadSpec(read_number=i) for i in range(5)], read_batch_size=2)
    if indexed:
        assert marrowfin.Reader(str(path)).build_index() == 5
    data, _, footer, _ = layout(path.read_bytes(), *built.tables["reads"])
    at, fmt, changed = change
    damaged = bytearray(data)
    place = record_batch_blocks(data, footer)[which] + at
    struct.pack_into(fmt, damaged, place, changed(struct.unpack_from(fmt, data, place)[0]))
    path.write_bytes(damaged)
    p = str(path)
    with pytest.raises(marrowfin.Pod5Error) as iterating:
        list(marrowfin.Reader(p))
    assert text in str(iterating.value)
    for count in (lambda: len(marrowfin.Reader(p)), lambda: marrowfin.Reader(p).read_count,
                  lambda: len(marrowfin.DatasetReader([p]))):
        with pytest.raises(marrowfin.Pod5Error) as counting:
            count()
        assert str(counting.value) == str(iterating.value)


def test_of_many_damaged_batches_the_first_is_told(tmp_path):
    """40 batches (checked on the worker pool): the count tells batch 20's fault, as iteration does, not batch 30's."""
    path = tmp_path / "f.pod5"
    built = build_pod5(path, [ReadSpec(read_number=i) for i in range(80)], read_batch_size=2)
    data, _, footer, _ = layout(path.read_bytes(), *built.tables["reads"])
    blocks = record_batch_blocks(data, footer)
    damaged = bytearray(data)
    struct.pack_into("<q", damaged, blocks[30] + 16, struct.unpack_from("<q", data, blocks[30] + 16)[0] + 8)
    struct.pack_into("<i", damaged, blocks[20] + 8, struct.unpack_from("<i", data, blocks[20] + 8)[0] + 8)
    path.write_bytes(damaged)
    p = str(path)
    with pytest.raises(marrowfin.Pod5Error, match="Message metadata too long by 8 bytes") as iterating:
        list(marrowfin.Reader(p))
    with pytest.raises(marrowfin.Pod5Error) as counting:
        len(marrowfin.Reader(p))
    assert str(counting.value) == str(iterating.value)


@pytest.mark.parametrize("change, text", [("twice", "Unsupported dictionary replacement in IPC file"),
                                          ("missing", "Dictionary with id ")],
                         ids=["a dictionary carried twice", "a dictionary missing"])
def test_the_dictionaries_are_held_to_the_schema(sound, tmp_path, change, text):
    """The third dictionary's Block made the first's, or left out of the footer's list of them."""
    data, _, footer, _ = sound
    dictionaries = record_batch_blocks(data, footer, field_index=2)
    assert len(dictionaries) == 3
    damaged = bytearray(data)
    if change == "twice":
        damaged[dictionaries[2]:dictionaries[2] + 24] = data[dictionaries[0]:dictionaries[0] + 24]
    else:
        struct.pack_into("<I", damaged, dictionaries[0] - 4, 2)
    path = tmp_path / "f.pod5"
    path.write_bytes(damaged)
    p = str(path)
    with pytest.raises(marrowfin.Pod5Error, match=text) as iterating:
        list(marrowfin.Reader(p))
    for count in (lambda: len(marrowfin.Reader(p)), lambda: len(marrowfin.DatasetReader([p]))):
        with pytest.raises(marrowfin.Pod5Error) as counting:
            count()
        assert str(counting.value) == str(iterating.value)


@pytest.mark.parametrize("field_index", [2, 3], ids=["a dictionary's", "a record batch's"])
def test_a_block_whose_lengths_wrap_past_64_bits_is_refused(sound, tmp_path, field_index):
    """Offset and body length near 2**63 sum, with the metadata length, to a small number past 2**64:
    the Block lies past the table's end, whatever the wrapped sum says."""
    data, _, footer, _ = sound
    damaged = bytearray(data)
    struct.pack_into("<qi4xq", damaged, record_batch_blocks(data, footer, field_index)[0], (1 << 63) - 8, 16,
                     (1 << 63) - 8)
    path = tmp_path / "f.pod5"
    path.write_bytes(damaged)
    p = str(path)
    for count in (lambda: len(marrowfin.Reader(p)), lambda: marrowfin.Reader(p).read_count,
                  lambda: len(marrowfin.DatasetReader([p]))):
        with pytest.raises(marrowfin.Pod5Error, match="Invalid Block in IPC file footer"):
            count()
    with pytest.raises(marrowfin.Pod5Error):
        list(marrowfin.Reader(p))
