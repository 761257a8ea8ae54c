"""The reads table's read ids are its column named `read_id`, wherever it
stands, on every route: the counts, the id lists, the read-id index (scanned, or a
sidecar's checked against the table), `build_index`, the exports, the
anchored reads' indexing and every lookup through them read that column as
iteration does. A table without one, or with two columns of that name
(which of them holds the ids cannot be told), is refused by all of them as
iteration refuses it (the counts naming the file), and `build_index` then
writes nothing."""

import uuid

import pyarrow as pa
import pytest

import marrowfin
from tools.fixtures import bam_builder as bb
from tools.fixtures import sidecar_builder as sb
from tools.fixtures.pod5_builder import ReadSpec, build_pod5, rename_column

ELSEWHERE = str(uuid.UUID(int=0xE15E))  # an id no file here holds


def other_ids_first(index, batch, name="barcode_id"):
    # Another 16-byte column before read_id, holding other ids.
    other = pa.array([uuid.UUID(int=(0xBAD << 64) | (index << 16) | r).bytes for r in range(batch.num_rows)],
                     pa.binary(16))
    return pa.RecordBatch.from_arrays([other, *batch.columns],
                                      schema=batch.schema.insert(0, pa.field(name, pa.binary(16))))


def two_read_id_columns(index, batch):
    return other_ids_first(index, batch, name="read_id")


def read_id_last(_, batch):
    at = batch.schema.get_field_index("read_id")
    schema = batch.schema.remove(at).append(batch.schema.field(at))
    columns = [c for k, c in enumerate(batch.columns) if k != at] + [batch.column(at)]
    return pa.RecordBatch.from_arrays(columns, schema=schema)


def read_id_renamed(_, batch):
    return rename_column(batch, "read_id", "read_uuid")


LAYOUTS = {"other 16-byte column first": other_ids_first, "read_id last": read_id_last,
           "read_id renamed": read_id_renamed, "two read_id columns": two_read_id_columns}
# How every route refuses the layouts it cannot read.
REFUSED = {"read_id renamed": "Missing required field: read_id$",
           "two read_id columns": "Invalid field data: read_id: the reads table has 2 columns of that name$"}


@pytest.fixture(scope="module", params=LAYOUTS)
def layout(request, tmp_path_factory):
    reads = [ReadSpec(read_number=i) for i in range(5)]
    path = tmp_path_factory.mktemp("layout") / "f.pod5"
    build_pod5(path, reads, read_batch_size=2, reads_batch_transform=LAYOUTS[request.param])
    # Alignments of every read, for the anchored reads' indexing.
    bb.write_bam(path.parent / "reads.bam", [bb.anchorable(name=r.read_id) for r in reads])
    bb.write_fasta(path.parent / "ref.fa")
    return request.param, str(path), [r.read_id for r in reads]


def sidecar_ids(path):
    table = pa.ipc.open_file(str(sb.sidecar_path(path))).read_all()
    return [str(uuid.UUID(bytes=i)) for i in table["read_id"].to_pylist()]


def built_index(reader, path, ids):
    assert reader.build_index() == len(ids)
    # The sidecar lists the ids, and lookups through it find every read.
    again = marrowfin.Reader(path)
    return sidecar_ids(path) + [again.get_read(i).read_id for i in ids]


def record_ids(records):
    return [r.read_id for r in records]


def anchored_ids(path):
    """The ids AnchoredReads finds in the file, through its read-id index."""
    folder = path.rsplit("/", 1)[0]
    anchored = marrowfin.AnchoredReads(f"{folder}/reads.bam", f"{folder}/ref.fa", [0], 0, bb.MOTIF_OFFSET,
                                       orientation="time")
    anchored.index_pod5([path])
    return anchored.read_ids_with_signal


# Each route gives the ids it lists or finds (the counting routes, one id
# per read counted); ids are asked with one the file lacks where missing_ok
# lets it pass.
ROUTES = {
    "len(Reader)": lambda r, ds, p, ids: ids[:len(r)],
    "Reader.read_count": lambda r, ds, p, ids: ids[:r.read_count],
    "len(DatasetReader)": lambda r, ds, p, ids: ids[:len(ds)],
    "Reader.read_ids": lambda r, ds, p, ids: r.read_ids(),
    "Reader iteration": lambda r, ds, p, ids: record_ids(r),
    "Reader.get_read": lambda r, ds, p, ids: [r.get_read(i).read_id for i in ids],
    "Reader.reads(selection)": lambda r, ds, p, ids: record_ids(r.reads(selection=ids)),
    "Reader.reads(selection, missing_ok)":
        lambda r, ds, p, ids: record_ids(r.reads(selection=ids + [ELSEWHERE], missing_ok=True)),
    "Reader.get_reads": lambda r, ds, p, ids: record_ids(r.get_reads(ids)),
    "Reader.get_reads(missing_ok)": lambda r, ds, p, ids: record_ids(r.get_reads(ids + [ELSEWHERE], missing_ok=True)),
    "Reader.to_dict": lambda r, ds, p, ids: r.to_dict()["read_id"],
    "Reader.to_dict(selection)": lambda r, ds, p, ids: r.to_dict(ids)["read_id"],
    "Reader.build_index": lambda r, ds, p, ids: built_index(r, p, ids),
    "DatasetReader.read_ids": lambda r, ds, p, ids: ds.read_ids(),
    "DatasetReader iteration": lambda r, ds, p, ids: record_ids(ds),
    "DatasetReader.reads(selection)": lambda r, ds, p, ids: record_ids(ds.reads(selection=ids)),
    "DatasetReader.reads(selection, missing_ok)":
        lambda r, ds, p, ids: record_ids(ds.reads(selection=ids + [ELSEWHERE], missing_ok=True)),
    "DatasetReader.to_dict": lambda r, ds, p, ids: ds.to_dict()["read_id"],
    "DatasetReader.to_dict(selection)": lambda r, ds, p, ids: ds.to_dict(ids)["read_id"],
    "AnchoredReads.index_pod5": lambda r, ds, p, ids: anchored_ids(p),
}


@pytest.mark.parametrize("route", ROUTES)
def test_every_route_reads_the_column_named_read_id(layout, route):
    name, path, ids = layout
    sidecar = sb.sidecar_path(path)
    sidecar.unlink(missing_ok=True)
    reader, dataset = marrowfin.Reader(path), marrowfin.DatasetReader([path])
    if name in REFUSED:
        # AnchoredReads tells a file's error as a ValueError naming the file.
        with pytest.raises(marrowfin.Pod5Error if route != "AnchoredReads.index_pod5" else ValueError,
                           match=REFUSED[name]) as refused:
            ROUTES[route](reader, dataset, path, ids)
        if route.startswith(("len", "Reader.read_count")):
            assert str(refused.value).startswith(f"{path}: ")
        assert not sidecar.exists()
        return
    got = ROUTES[route](reader, dataset, path, ids)
    per_id = 2 if route == "Reader.build_index" else 1
    assert sorted(got) == sorted(ids * per_id)


def test_a_sidecars_ids_are_checked_against_the_column_named_read_id(layout):
    name, path, ids = layout
    # A sidecar listing the reads at their places: the id it lacks is a miss
    # only once the table's ids agree with it.
    sb.write_per_file(path, entries=[(uuid.UUID(i).bytes, k // 2, k % 2) for k, i in enumerate(ids)])
    before = sb.sidecar_path(path).read_bytes()
    try:
        reader = marrowfin.Reader(path)
        if name in REFUSED:
            with pytest.raises(marrowfin.Pod5Error, match=REFUSED[name]):
                reader.reads(selection=[ELSEWHERE, *ids], missing_ok=True)
            with pytest.raises(ValueError, match=REFUSED[name]):
                anchored_ids(path)
        else:
            assert sorted(record_ids(reader.reads(selection=[ELSEWHERE, *ids], missing_ok=True))) == sorted(ids)
            with pytest.raises(ValueError, match=f"Read not found: {ELSEWHERE}$"):
                reader.get_read(ELSEWHERE)
        assert sb.sidecar_path(path).read_bytes() == before
    finally:
        sb.sidecar_path(path).unlink()
