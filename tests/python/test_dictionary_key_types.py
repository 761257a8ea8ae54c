"""A reads-table dictionary column (`run_info`, `end_reason`, `pore_type`)
that is absent, or of another type than the format's, Int16 keys with Utf8
values, is refused by every route, the ones that decode one row at a time
included: no route reads such a file as run 0, "unknown" or "", nor files a
read under the run at its key's position."""

import pyarrow as pa
import pytest

import marrowfin
from tools.fixtures.pod5_builder import ReadSpec, RunInfoSpec, build_pod5, drop_column, retype_column

WRONG_KEYS = "Expected DictionaryArray<Int16>"
WRONG_VALUES = "Expected String dictionary values"
COLUMNS = ("run_info", "end_reason", "pore_type")

# (column, its type in the file or None for no such column, the refusal)
COLUMN_TYPES = [(column, pa.dictionary(key, pa.string()), f"Invalid field data: {column}: {WRONG_KEYS}")
                for column in COLUMNS for key in (pa.int32(), pa.int8())] + \
               [(column, pa.dictionary(pa.int16(), values), f"Invalid field data: {column}: {WRONG_VALUES}")
                for column in COLUMNS for values in (pa.large_string(), pa.binary())] + \
               [(column, None, f"Missing required field: {column}") for column in COLUMNS]


def with_type(column, column_type):
    def transform(_, batch):
        if column_type is None:
            return drop_column(batch, column)
        return retype_column(batch, column, column_type)
    return transform


@pytest.fixture(scope="module", params=COLUMN_TYPES, ids=[f"{c}-{t or 'absent'}" for c, t, _ in COLUMN_TYPES])
def retyped_file(request, tmp_path_factory):
    column, column_type, refusal = request.param
    # Three runs, the dictionary listing them in reverse: a key read as the
    # run's position would file the reads of one under another.
    runs = [RunInfoSpec(acquisition_id=a) for a in ("acq-a", "acq-b", "acq-c")]
    reads = [ReadSpec(read_number=i, end_reason="signal_positive", pore_type="r10", run_info=i % 3)
             for i in range(5)]
    path = tmp_path_factory.mktemp("retyped") / "f.pod5"
    build_pod5(path, reads, runs, read_batch_size=2, run_info_dictionary=["acq-c", "acq-b", "acq-a"],
               reads_batch_transform=with_type(column, column_type))
    return str(path), f"{refusal}$", [r.read_id for r in reads]


ROUTES = {
    "Reader iteration": lambda r, ds, ids: list(r),
    "Reader.reads": lambda r, ds, ids: r.reads(),
    "Reader.reads(selection)": lambda r, ds, ids: r.reads(selection=ids),
    "Reader.get_reads": lambda r, ds, ids: r.get_reads(ids),
    "Reader.get_read": lambda r, ds, ids: r.get_read(ids[-1]),
    "Reader.to_dict": lambda r, ds, ids: r.to_dict(),
    "Reader.to_dict(selection)": lambda r, ds, ids: r.to_dict(ids),
    "Reader.to_pandas": lambda r, ds, ids: r.to_pandas(),
    "DatasetReader iteration": lambda r, ds, ids: list(ds),
    "DatasetReader.reads": lambda r, ds, ids: ds.reads(),
    "DatasetReader.reads(selection)": lambda r, ds, ids: ds.reads(selection=ids),
    "DatasetReader.to_dict": lambda r, ds, ids: ds.to_dict(),
    "DatasetReader.to_dict(selection)": lambda r, ds, ids: ds.to_dict(ids),
    "DatasetReader.to_polars": lambda r, ds, ids: ds.to_polars(),
}


@pytest.mark.parametrize("route", ROUTES)
def test_every_route_refuses_a_dictionary_column_of_another_type(retyped_file, route):
    path, refusal, ids = retyped_file
    reader, dataset = marrowfin.Reader(path), marrowfin.DatasetReader([path])
    with pytest.raises(marrowfin.Pod5Error, match=refusal):
        ROUTES[route](reader, dataset, ids)
