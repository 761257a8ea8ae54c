"""A reads table lacking a column that every decoder requires is refused
when the table is first opened, by every route: the ones that only count or
list its rows (len(), read_ids(), the read-id index, build_index,
DatasetReader over the file or its folder) as well as iteration, lookups and
exports. The refusal names the file and the first column the table lacks,
in the order iteration looks for them, with iteration's text; build_index
then writes no sidecar, and leaves one that is there as it was.

The hostile case is a footer whose one reads-table entry names the signal
table (whose read_id column would otherwise be listed, counted and indexed
once per signal row)."""

import uuid

import numpy as np
import pytest

import marrowfin
from tools.fixtures import bam_builder as bb
from tools.fixtures import sidecar_builder as sb
from tools.fixtures.pod5_builder import (
    CONTENT_READS,
    CONTENT_SIGNAL,
    ReadSpec,
    build_pod5,
    drop_column,
    parse_footer,
    read_embedded_tables,
    rebuild_footer,
    rename_column,
)

# The columns every decoding route requires, in the order iteration looks
# for them.
REQUIRED = ("start", "pore_type", "end_reason", "run_info", "read_id", "signal", "read_number", "median_before",
            "num_minknow_events", "num_samples", "channel", "well", "calibration_offset", "calibration_scale",
            "end_reason_forced")


def reads(n=5):
    # Signal cut into rows of 25 samples: the signal table has more rows
    # than the reads table (12 for 5 reads).
    rng = np.random.default_rng(4)
    return [ReadSpec(read_number=i, signal=rng.integers(-500, 500, size=40 + 5 * i)) for i in range(n)]


def signal_listed_as_reads(path):
    """The footer's one reads-table entry names the signal table; the real reads table is unlisted."""
    es = [(e["offset"], e["length"], e["content_type"], e["format"]) for e in parse_footer(path)["contents"]]
    signal = next(e for e in es if e[2] == CONTENT_SIGNAL)
    rebuild_footer(path, entries=[e for e in es if e[2] != CONTENT_READS] + [(*signal[:2], CONTENT_READS, signal[3])])


def without(*columns):
    def transform(_, batch):
        for name in columns:
            batch = drop_column(batch, name)
        return batch
    return transform


# Each faulty file: how it is made (a footer edit, or a transform of every
# reads batch) and the column its refusal names.
FAULTS = {
    "signal table listed as the reads table": (signal_listed_as_reads, None, "start"),
    **{f"no {name}": (None, without(name), name) for name in REQUIRED},
    # Several missing: the first in iteration's order is named.
    "no read_id, no well": (None, without("well", "read_id"), "read_id"),
    "no calibration_offset, no num_minknow_events":
        (None, without("calibration_offset", "num_minknow_events"), "num_minknow_events"),
    "only the first column": (None, lambda _, b: b.select([0]), "start"),
}


@pytest.fixture(scope="module", params=FAULTS)
def faulty(request, tmp_path_factory):
    """A folder holding the faulty f.pod5, with alignments of its reads for AnchoredReads."""
    edit, transform, missing = FAULTS[request.param]
    folder = tmp_path_factory.mktemp("columns")
    made = reads()
    built = build_pod5(folder / "f.pod5", made, chunk_size=25, read_batch_size=2, signal_batch_size=3,
                       reads_batch_transform=transform)
    if edit:
        edit(built.path)
    bb.write_bam(folder / "reads.bam", [bb.anchorable(name=r.read_id) for r in made])
    bb.write_fasta(folder / "ref.fa")
    return built.path, [r.read_id for r in made], missing


def index_rows(path, ids):
    """The rows of the sidecar build_index wrote for such a file before: one
    per row of the table the footer lists as the reads table, or, when that
    table has no read_id, one per read at its place (two reads a batch)."""
    if "read_id" in read_embedded_tables(path)["reads"].column_names:
        return sb.index_of(path)
    return [(uuid.UUID(i).bytes, k // 2, k % 2) for k, i in enumerate(ids)]


def anchored(path):
    folder = path.parent
    a = marrowfin.AnchoredReads(str(folder / "reads.bam"), str(folder / "ref.fa"), [0], 0, bb.MOTIF_OFFSET,
                                orientation="time")
    a.index_pod5([str(path)])
    return a.read_ids_with_signal


def entered(path):
    """What a Reader indexes on entering its context (a failure there leaves the index absent)."""
    with marrowfin.Reader(str(path)) as r:
        return r.read_ids()


# Every route, given the file and its reads' ids: the error class it raises
# and what it gives.
ROUTES = {
    "len(Reader)": (marrowfin.Pod5Error, lambda p, ids: len(marrowfin.Reader(str(p)))),
    "Reader.read_count": (marrowfin.Pod5Error, lambda p, ids: marrowfin.Reader(str(p)).read_count),
    "Reader.read_batch_count": (marrowfin.Pod5Error, lambda p, ids: marrowfin.Reader(str(p)).read_batch_count),
    "Reader.read_ids": (marrowfin.Pod5Error, lambda p, ids: marrowfin.Reader(str(p)).read_ids()),
    "Reader context": (marrowfin.Pod5Error, lambda p, ids: entered(p)),
    "Reader iteration": (marrowfin.Pod5Error, lambda p, ids: list(marrowfin.Reader(str(p)))),
    "Reader.reads": (marrowfin.Pod5Error, lambda p, ids: marrowfin.Reader(str(p)).reads()),
    "Reader.reads(selection)": (marrowfin.Pod5Error, lambda p, ids: marrowfin.Reader(str(p)).reads(selection=ids)),
    "Reader.get_read": (marrowfin.Pod5Error, lambda p, ids: marrowfin.Reader(str(p)).get_read(ids[0])),
    "Reader.to_dict": (marrowfin.Pod5Error, lambda p, ids: marrowfin.Reader(str(p)).to_dict()),
    "Reader.build_index": (marrowfin.Pod5Error, lambda p, ids: marrowfin.Reader(str(p)).build_index()),
    "len(DatasetReader)": (marrowfin.Pod5Error, lambda p, ids: len(marrowfin.DatasetReader([str(p)]))),
    "DatasetReader.read_ids": (marrowfin.Pod5Error, lambda p, ids: marrowfin.DatasetReader([str(p)]).read_ids()),
    "DatasetReader of its folder, len":
        (marrowfin.Pod5Error, lambda p, ids: len(marrowfin.DatasetReader(str(p.parent)))),
    "DatasetReader of its folder, read_ids":
        (marrowfin.Pod5Error, lambda p, ids: marrowfin.DatasetReader(str(p.parent)).read_ids()),
    "DatasetReader iteration": (marrowfin.Pod5Error, lambda p, ids: list(marrowfin.DatasetReader([str(p)]))),
    "DatasetReader.reads": (marrowfin.Pod5Error, lambda p, ids: marrowfin.DatasetReader([str(p)]).reads()),
    "DatasetReader.reads(selection)":
        (marrowfin.Pod5Error, lambda p, ids: marrowfin.DatasetReader([str(p)]).reads(selection=ids)),
    "DatasetReader.to_dict": (marrowfin.Pod5Error, lambda p, ids: marrowfin.DatasetReader([str(p)]).to_dict()),
    # AnchoredReads tells a file's error as a ValueError naming the file.
    "AnchoredReads.index_pod5": (ValueError, lambda p, ids: anchored(p)),
}


@pytest.mark.parametrize("route", ROUTES)
def test_every_route_refuses_a_reads_table_lacking_a_required_column(faulty, route):
    path, ids, missing = faulty
    sb.sidecar_path(path).unlink(missing_ok=True)
    error, call = ROUTES[route]
    with pytest.raises(error) as refused:
        call(path, ids)
    assert str(refused.value) == f"{path}: Missing required field: {missing}"
    assert not sb.sidecar_path(path).exists()


@pytest.mark.parametrize("route", ROUTES)
def test_a_sidecar_beside_the_file_changes_no_refusal(faulty, route):
    path, ids, missing = faulty
    sidecar = sb.write_per_file(path, entries=index_rows(path, ids))
    before = sidecar.read_bytes()
    try:
        error, call = ROUTES[route]
        with pytest.raises(error) as refused:
            call(path, ids)
        assert str(refused.value) == f"{path}: Missing required field: {missing}"
        assert sidecar.read_bytes() == before
    finally:
        sidecar.unlink()


def test_the_refusal_is_told_again_on_every_call(faulty):
    # A refused table is not kept: each call opens it again and refuses it again.
    path, ids, missing = faulty
    r = marrowfin.Reader(str(path))
    for call in (len, marrowfin.Reader.read_ids, len, list):
        with pytest.raises(marrowfin.Pod5Error, match=f": Missing required field: {missing}$"):
            call(r)


def test_a_file_refused_among_others_is_named(faulty, tmp_path):
    path, ids, missing = faulty
    (tmp_path / "f.pod5").write_bytes(path.read_bytes())
    build_pod5(tmp_path / "a.pod5", reads(3))
    ds = marrowfin.DatasetReader(str(tmp_path))
    for call in (len, marrowfin.DatasetReader.read_ids):
        with pytest.raises(marrowfin.Pod5Error) as refused:
            call(ds)
        assert str(refused.value) == f"{tmp_path / 'f.pod5'}: Missing required field: {missing}"


def test_start_sample_in_place_of_start_is_still_read_where_it_was(tmp_path):
    # The routes that read start_sample for start still read such a file;
    # the others refuse it by the decoders, as before.
    made = reads(3)
    path = build_pod5(tmp_path / "f.pod5", made, chunk_size=25,
                      reads_batch_transform=lambda _, b: rename_column(b, "start", "start_sample")).path
    ids = [r.read_id for r in made]
    r = marrowfin.Reader(str(path))
    assert len(r) == 3 and r.read_ids() == ids
    assert [x.start_sample for x in r.reads(selection=ids)] == [x.start_sample for x in made]
    assert r.get_read(ids[1]).start_sample == made[1].start_sample
    assert r.build_index() == 3
    with pytest.raises(marrowfin.Pod5Error, match="^Missing required field: start$"):
        list(r)


def test_columns_are_found_by_name_wherever_they_stand(tmp_path):
    made = reads(4)

    def reversed_columns(_, batch):
        return batch.select(list(reversed(range(batch.num_columns))))

    path = build_pod5(tmp_path / "f.pod5", made, chunk_size=25, read_batch_size=3,
                      reads_batch_transform=reversed_columns).path
    r = marrowfin.Reader(str(path))
    ids = [x.read_id for x in made]
    assert len(r) == 4 and r.read_ids() == ids == [x.read_id for x in r]
    assert marrowfin.DatasetReader(str(tmp_path)).read_ids() == ids
    assert r.build_index() == 4


def test_a_column_renamed_away_is_missing(tmp_path):
    # Found by exact name: a column of the same position under another name
    # (here a different case) is not the required column.
    path = build_pod5(tmp_path / "f.pod5", reads(2),
                      reads_batch_transform=lambda _, b: rename_column(b, "well", "Well")).path
    for call in (len, marrowfin.Reader.read_ids):
        with pytest.raises(marrowfin.Pod5Error, match=f"^{path}: Missing required field: well$"):
            call(marrowfin.Reader(str(path)))
