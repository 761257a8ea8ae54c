"""A slot marked null in a reads-table column that links a read (`read_id`,
`run_info`, `end_reason`) names no read, run or reason: every route that
reads it refuses it, naming the column, rather than read the value stored
under it. So is a valid `run_info` or `end_reason` key that names a
dictionary entry marked null, whatever text is stored under that entry. A
null `pore_type` key or dictionary entry reads as no pore type (""). Other
columns keep their rule: a null slot reads as the value stored in its
position."""

import uuid

import pyarrow as pa
import pytest

import marrowfin
from tools.fixtures import sidecar_builder as sb
from tools.fixtures.pod5_builder import (
    ReadSpec,
    RunInfoSpec,
    build_pod5,
    with_null_dictionary_entries,
    with_nulls,
)

NULL_ROW = 3  # batch 1, row 1 of batches of two rows
RUNS = ("acq-a", "acq-b", "acq-hidden")
# What the null row names in the "entry" form, alone of the file's reads: a
# text stored under a dictionary entry marked null.
HIDDEN = {"end_reason": "mux_change", "pore_type": "hidden-pore", "run_info": 2}


def build(path, column, form="key"):
    """Five reads in batches of two: the row NULL_ROW has its `column` key
    marked null ("key"), or names a dictionary entry, its own, that is marked
    null ("entry"); or no row names the one entry marked null ("unnamed")."""
    def spec(i):
        fields = dict(read_number=i, end_reason="signal_positive", pore_type="r10", run_info=i % 2)
        if form == "entry" and i == NULL_ROW:
            fields[column] = HIDDEN[column]
        return ReadSpec(**fields)

    reads = [spec(i) for i in range(5)]

    def null_at(index, batch):
        if form == "entry":
            return with_null_dictionary_entries(batch, column, [hidden_entry(batch, column)])
        if form == "unnamed":
            return with_unnamed_null_entry(batch, column)
        return with_nulls(batch, column, [2 * index + r == NULL_ROW for r in range(batch.num_rows)])

    build_pod5(path, reads, [RunInfoSpec(acquisition_id=a) for a in RUNS], read_batch_size=2,
               reads_batch_transform=null_at)
    return str(path), [r.read_id for r in reads]


def hidden_entry(batch, column):
    hidden = RUNS[HIDDEN[column]] if column == "run_info" else HIDDEN[column]
    return batch.column(column).dictionary.to_pylist().index(hidden)


def with_unnamed_null_entry(batch, column):
    """The column's dictionary with one more entry, marked null, that no row names."""
    at = batch.schema.get_field_index(column)
    keys, values = batch.column(at).indices, batch.column(at).dictionary
    widened = pa.array(values.to_pylist() + ["unnamed"], pa.string())
    batch = batch.set_column(at, batch.schema.field(at), pa.DictionaryArray.from_arrays(keys, widened))
    return with_null_dictionary_entries(batch, column, [len(values)])


# (column, form): each column's null key, and the null dictionary entry of
# the two linking columns that have a dictionary.
LINKS = [("read_id", "key"), ("run_info", "key"), ("end_reason", "key"), ("run_info", "entry"),
         ("end_reason", "entry")]

# Routes that read the null slot; `ids` are the file's ids as written, the
# null row's among them.
ROUTES = {
    "Reader iteration": lambda r, ds, ids: list(r),
    "Reader.reads": lambda r, ds, ids: r.reads(),
    "Reader.get_read": lambda r, ds, ids: r.get_read(ids[NULL_ROW]),
    "Reader.reads(selection)": lambda r, ds, ids: r.reads(selection=[ids[NULL_ROW]]),
    "Reader.get_reads(missing_ok)": lambda r, ds, ids: r.get_reads(ids, missing_ok=True),
    "Reader.to_dict": lambda r, ds, ids: r.to_dict(),
    "Reader.to_dict(selection)": lambda r, ds, ids: r.to_dict([ids[NULL_ROW]]),
    "Reader.to_pandas": lambda r, ds, ids: r.to_pandas(),
    "Reader.to_polars": lambda r, ds, ids: r.to_polars(),
    "DatasetReader iteration": lambda r, ds, ids: list(ds),
    "DatasetReader.reads": lambda r, ds, ids: ds.reads(),
    "DatasetReader.reads(selection)": lambda r, ds, ids: ds.reads(selection=[ids[NULL_ROW]]),
    "DatasetReader.to_dict": lambda r, ds, ids: ds.to_dict(),
    "DatasetReader.to_dict(selection)": lambda r, ds, ids: ds.to_dict([ids[NULL_ROW]]),
}
# Routes that read every read id, and so the null one.
ID_ROUTES = {
    "Reader.read_ids": lambda r, ds, ids: r.read_ids(),
    "Reader.build_index": lambda r, ds, ids: r.build_index(),
    "DatasetReader.read_ids": lambda r, ds, ids: ds.read_ids(),
}


def refusal(column, form="key"):
    if form == "entry":
        entry = {"run_info": 2, "end_reason": 1}[column]  # the hidden text's place in the dictionary
        return f"Invalid field data: {column}: null dictionary entry {entry} at row 1 of reads batch 1$"
    return f"Invalid field data: {column}: null value at row 1 of reads batch 1$"


@pytest.fixture(scope="module", params=LINKS, ids=["-".join(link) for link in LINKS])
def null_link(request, tmp_path_factory):
    column, form = request.param
    path, ids = build(tmp_path_factory.mktemp("null") / "f.pod5", column, form)
    return column, form, path, ids


@pytest.mark.parametrize("route", ROUTES)
def test_every_route_refuses_a_null_slot_of_a_column_linking_a_read(null_link, route):
    column, form, path, ids = null_link
    reader, dataset = marrowfin.Reader(path), marrowfin.DatasetReader([path])
    with pytest.raises(marrowfin.Pod5Error, match=refusal(column, form)):
        ROUTES[route](reader, dataset, ids)


@pytest.mark.parametrize("route", ID_ROUTES)
def test_every_route_over_the_read_ids_refuses_a_null_read_id(tmp_path, route):
    path, ids = build(tmp_path / "f.pod5", "read_id")
    reader, dataset = marrowfin.Reader(path), marrowfin.DatasetReader([path])
    with pytest.raises(marrowfin.Pod5Error, match=refusal("read_id")):
        ID_ROUTES[route](reader, dataset, ids)
    assert not sb.sidecar_path(path).exists()


@pytest.mark.parametrize("asked", ["null row", "another row"])
def test_a_sidecar_placing_a_read_at_a_null_read_id_is_not_believed(tmp_path, asked):
    path, ids = build(tmp_path / "f.pod5", "read_id")
    # The sidecar lists the ids as written, the one under the null slot too.
    sb.write_per_file(path, entries=[(uuid.UUID(i).bytes, k // 2, k % 2) for k, i in enumerate(ids)])
    reader = marrowfin.Reader(path)
    if asked == "another row":
        assert reader.get_read(ids[0]).read_id == ids[0]
        return
    with pytest.raises(marrowfin.Pod5Error, match=refusal("read_id")):
        reader.get_read(ids[NULL_ROW])
    with pytest.raises(marrowfin.Pod5Error, match=refusal("read_id")):
        reader.reads(selection=[ids[NULL_ROW]])


@pytest.mark.parametrize("form", ["key", "entry"])
@pytest.mark.parametrize("column", ["run_info", "end_reason"])
def test_rows_without_a_null_slot_still_read(tmp_path, column, form):
    path, ids = build(tmp_path / "f.pod5", column, form)
    reader, dataset = marrowfin.Reader(path), marrowfin.DatasetReader([path])
    others = ids[:NULL_ROW] + ids[NULL_ROW + 1:]
    assert reader.read_ids() == ids
    assert dataset.read_ids() == ids
    assert [reader.get_read(i).read_id for i in others] == others
    records = reader.reads(selection=others)
    assert sorted(r.read_id for r in records) == sorted(others)
    assert {r.end_reason for r in records} == {"signal_positive"}
    assert {r.run_info_index for r in records} == {0, 1}


# Every route that gives a read's pore type, each read as (read id, pore type).
PORE_ROUTES = {
    "Reader iteration": lambda r, ds: [(x.read_id, x.pore_type) for x in r],
    "Reader.reads": lambda r, ds: [(x.read_id, x.pore_type) for x in r.reads()],
    "Reader.get_read": lambda r, ds: [(x.read_id, x.pore_type) for x in map(r.get_read, r.read_ids())],
    "Reader.reads(selection)": lambda r, ds: [(x.read_id, x.pore_type) for x in r.reads(selection=r.read_ids())],
    "Reader.to_dict": lambda r, ds: list(zip(*(r.to_dict()[k] for k in ("read_id", "pore_type")))),
    "Reader.to_dict(selection)":
        lambda r, ds: list(zip(*(r.to_dict(r.read_ids())[k] for k in ("read_id", "pore_type")))),
    "Reader.to_pandas": lambda r, ds: list(r.to_pandas()[["read_id", "pore_type"]].itertuples(index=False, name=None)),
    "DatasetReader iteration": lambda r, ds: [(x.read_id, x.pore_type) for x in ds],
    "DatasetReader.reads": lambda r, ds: [(x.read_id, x.pore_type) for x in ds.reads()],
    "DatasetReader.to_dict": lambda r, ds: list(zip(*(ds.to_dict()[k] for k in ("read_id", "pore_type")))),
    "DatasetReader.to_polars": lambda r, ds: list(ds.to_polars().select("read_id", "pore_type").iter_rows()),
}


@pytest.mark.parametrize("form", ["key", "entry"])
@pytest.mark.parametrize("route", PORE_ROUTES)
def test_a_null_pore_type_reads_as_no_pore_type(tmp_path, route, form):
    path, ids = build(tmp_path / "f.pod5", "pore_type", form)
    reader, dataset = marrowfin.Reader(path), marrowfin.DatasetReader([path])
    want = {i: "" if k == NULL_ROW else "r10" for k, i in enumerate(ids)}
    assert dict(PORE_ROUTES[route](reader, dataset)) == want


def links(records):
    return {x.read_id: (x.end_reason, x.pore_type, x.run_info_index) for x in records}


def exported_links(columns):
    names = ("read_id", "end_reason", "pore_type", "run_info_index")
    return {i: rest for i, *rest in zip(*(columns[k] for k in names))}


# Every route that gives a read's links: by read id, (end reason, pore type, run).
LINK_ROUTES = {
    "Reader iteration": lambda r, ds: links(r),
    "Reader.get_read": lambda r, ds: links(map(r.get_read, r.read_ids())),
    "Reader.reads(selection)": lambda r, ds: links(r.reads(selection=r.read_ids())),
    "Reader.to_dict": lambda r, ds: exported_links(r.to_dict()),
    "Reader.to_dict(selection)": lambda r, ds: exported_links(r.to_dict(r.read_ids())),
    "DatasetReader iteration": lambda r, ds: links(ds),
    "DatasetReader.to_dict": lambda r, ds: exported_links(ds.to_dict()),
}


@pytest.mark.parametrize("route", LINK_ROUTES)
@pytest.mark.parametrize("column", ["run_info", "end_reason", "pore_type"])
def test_a_null_dictionary_entry_that_no_row_names_changes_nothing(tmp_path, column, route):
    path, ids = build(tmp_path / "f.pod5", column, "unnamed")
    reader, dataset = marrowfin.Reader(path), marrowfin.DatasetReader([path])
    got = {i: tuple(v) for i, v in LINK_ROUTES[route](reader, dataset).items()}
    assert got == {i: ("signal_positive", "r10", k % 2) for k, i in enumerate(ids)}
