"""A reads table whose `read_id` column holds ids of another width than 16
bytes (one flipped schema byte makes one) is refused by every route that reads
the ids: the id lists, the read-id index (scanned, or a sidecar's checked
against the table) and every lookup through it. No such file reports its reads
as missing, and `build_index` writes nothing."""

import uuid

import pyarrow as pa
import pytest

import marrowfin
from tools.fixtures import sidecar_builder as sb
from tools.fixtures.pod5_builder import ReadSpec, build_pod5, read_id_bytes, retype_column

ELSEWHERE = str(uuid.UUID(int=0xE15E))  # an id no file here holds


def narrow_ids(width):
    def transform(_, batch):
        ids = pa.array([bytes(range(width))] * batch.num_rows, pa.binary(width))
        return retype_column(batch, "read_id", ids)
    return transform


ROUTES = {
    "Reader.read_ids": lambda r, ds, ids: r.read_ids(),
    "Reader.get_read": lambda r, ds, ids: r.get_read(ids[-1]),
    "Reader.reads(selection, missing_ok)": lambda r, ds, ids: r.reads(selection=ids, missing_ok=True),
    "Reader.get_reads(missing_ok)": lambda r, ds, ids: r.get_reads(ids, missing_ok=True),
    "Reader.to_dict(selection, missing_ok)": lambda r, ds, ids: r.to_dict(ids, missing_ok=True),
    "Reader.build_index": lambda r, ds, ids: r.build_index(),
    "DatasetReader.read_ids": lambda r, ds, ids: ds.read_ids(),
    "DatasetReader.reads(selection, missing_ok)": lambda r, ds, ids: ds.reads(selection=ids, missing_ok=True),
    "DatasetReader.to_dict(selection, missing_ok)": lambda r, ds, ids: ds.to_dict(ids, missing_ok=True),
}


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("index", ["scanned", "sidecar"])
@pytest.mark.parametrize("width", [0, 8])
def test_every_route_refuses_read_ids_of_another_width(tmp_path, width, index, route):
    reads = [ReadSpec(read_number=i) for i in range(5)]
    path = tmp_path / "narrow.pod5"
    build_pod5(path, reads, read_batch_size=2, reads_batch_transform=narrow_ids(width))
    sidecar = sb.sidecar_path(path)
    if index == "scanned":
        asked = [r.read_id for r in reads]
    else:
        # A sidecar that lists the reads at their places; an id it lacks is
        # a miss only once the table's ids agree with it, so they are read.
        sb.write_per_file(path, entries=[(read_id_bytes(r.read_id), k // 2, k % 2) for k, r in enumerate(reads)])
        asked = [ELSEWHERE]
    before = sidecar.read_bytes() if sidecar.exists() else None
    reader, dataset = marrowfin.Reader(str(path)), marrowfin.DatasetReader([str(path)])
    assert len(reader) == 5
    with pytest.raises(ValueError, match=f"Invalid UUID: read id is {width} bytes long, not 16$"):
        ROUTES[route](reader, dataset, asked)
    assert (sidecar.read_bytes() if sidecar.exists() else None) == before
