"""A footer names each of the reads, signal and run-information tables once.
One that lists a kind twice (one changed byte makes the signal table's entry
claim the reads table) is refused when the file is opened, naming the file,
so that no route reads one table as another: two entries of one kind cannot
both be the table they claim. Entries of the two index kinds (2 and 3) may
repeat: nothing reads them."""

import numpy as np
import pytest

import marrowfin
from tools.fixtures import bam_builder as bb
from tools.fixtures import sidecar_builder as sb
from tools.fixtures.pod5_builder import (
    CONTENT_READS,
    CONTENT_RUN_INFO,
    CONTENT_SIGNAL,
    ReadSpec,
    build_pod5,
    parse_footer,
    rebuild_footer,
)


def entries(path):
    """The footer's entries as (offset, length, content type, format): signal, run information, reads."""
    return [(e["offset"], e["length"], e["content_type"], e["format"]) for e in parse_footer(path)["contents"]]


def retyped(es, old, new):
    return [(o, n, new if c == old else c, f) for o, n, c, f in es]


def again(es, kind):
    return es + [next(e for e in es if e[2] == kind)]


# Each footer: its entries from the built file's, the kind listed twice and
# the two entries that list it.
TWICE = {
    "signal entry retyped as reads": (lambda es: retyped(es, CONTENT_SIGNAL, CONTENT_READS), "reads table", 0, 2),
    "reads entry repeated": (lambda es: again(es, CONTENT_READS), "reads table", 2, 3),
    "signal entry repeated": (lambda es: again(es, CONTENT_SIGNAL), "signal table", 0, 3),
    "run-information entry repeated": (lambda es: again(es, CONTENT_RUN_INFO), "run-information table", 1, 3),
    "signal entry retyped as run information":
        (lambda es: retyped(es, CONTENT_SIGNAL, CONTENT_RUN_INFO), "run-information table", 0, 1),
}


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    """A file of five reads with signal, and alignments of every read for the anchored reads."""
    folder = tmp_path_factory.mktemp("twice")
    rng = np.random.default_rng(7)
    reads = [ReadSpec(read_number=i, signal=rng.integers(-500, 500, size=60 + i)) for i in range(5)]
    built = build_pod5(folder / "f.pod5", reads, read_batch_size=2, signal_batch_size=2)
    assert [e[2] for e in entries(built.path)] == [CONTENT_SIGNAL, CONTENT_RUN_INFO, CONTENT_READS]
    bb.write_bam(folder / "reads.bam", [bb.anchorable(name=r.read_id) for r in reads])
    bb.write_fasta(folder / "ref.fa")
    return built


def anchored(folder):
    return marrowfin.AnchoredReads(str(folder / "reads.bam"), str(folder / "ref.fa"), [0], 0, bb.MOTIF_OFFSET,
                                   orientation="time")


# Every way a file is opened: its error type and what the route gives.
OPENERS = {
    "Reader": (marrowfin.Pod5Error, lambda p: marrowfin.Reader(str(p)).read_ids()),
    "DatasetReader": (marrowfin.Pod5Error, lambda p: marrowfin.DatasetReader([str(p)]).read_ids()),
    "DatasetReader of its folder":
        (marrowfin.Pod5Error, lambda p: marrowfin.DatasetReader([str(p.parent)]).read_ids()),
    "AnchoredReads.index_pod5":
        (ValueError, lambda p: (lambda a: (a.index_pod5([str(p)]), a.read_ids_with_signal)[1])(anchored(p.parent))),
}


@pytest.mark.parametrize("opener", OPENERS)
@pytest.mark.parametrize("footer", TWICE)
def test_a_footer_listing_a_table_twice_is_refused_on_open(built, tmp_path, footer, opener):
    edit, kind, first, second = TWICE[footer]
    path = tmp_path / "f.pod5"
    path.write_bytes(built.read_bytes())
    for name in ("reads.bam", "ref.fa"):
        (tmp_path / name).write_bytes((built.path.parent / name).read_bytes())
    rebuild_footer(path, entries=edit(entries(path)))
    error, route = OPENERS[opener]
    with pytest.raises(error) as refused:
        route(path)
    said = f"{path}: Invalid footer: the footer lists the {kind} twice (entries {first} and {second})"
    assert str(refused.value) == said
    assert not sb.sidecar_path(path).exists()


def index_entries(es):
    """The entries with entries of kinds 2 and 3 around and between them, each kind twice."""
    return [(0, 0, 2, 0), es[0], (0, 0, 3, 0), es[1], (0, 0, 2, 0), es[2], (0, 0, 3, 0)]


@pytest.mark.parametrize("opener", OPENERS)
def test_index_entries_may_repeat(built, tmp_path, opener):
    path = tmp_path / "f.pod5"
    path.write_bytes(built.read_bytes())
    for name in ("reads.bam", "ref.fa"):
        (tmp_path / name).write_bytes((built.path.parent / name).read_bytes())
    rebuild_footer(path, entries=index_entries(entries(path)))
    assert [e[2] for e in entries(path)] == [2, 1, 3, 4, 2, 0, 3]
    ids = [r.read_id for r in built.reads]
    got = OPENERS[opener][1](path)
    assert sorted(got) == sorted(ids)


def test_a_file_with_repeated_index_entries_reads_as_before(built, tmp_path):
    path = tmp_path / "f.pod5"
    path.write_bytes(built.read_bytes())
    rebuild_footer(path, entries=index_entries(entries(path)))
    before, after = marrowfin.Reader(str(built.path)), marrowfin.Reader(str(path))
    assert after.to_dict().keys() == before.to_dict().keys()
    for key, column in before.to_dict().items():
        assert list(after.to_dict()[key]) == list(column), key
    signals = dict(after.get_signals(after.reads()))
    assert signals.keys() == {r.read_id for r in built.reads}
    for read in built.reads:
        np.testing.assert_array_equal(signals[read.read_id], read.signal)
    assert after.build_index() == len(built.reads)
