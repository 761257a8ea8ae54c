"""Paths at every entry point that takes one: a missing file raises the
FileNotFoundError Python's own open() raises, and a path holding a NUL byte
is refused before any file is opened or created."""
import errno
import os
import uuid

import numpy as np
import pytest

import marrowfin
from marrowfin import AnchoredReads
from tools.fixtures import bam_builder as bb
from tools.fixtures import pod5_builder as pb


class Fspath:
    """An os.PathLike that is not a pathlib path."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


@pytest.fixture
def files(tmp_path):
    """Good inputs of every kind, and an AnchoredReads made from them."""
    read_id = str(uuid.uuid4())
    pod5 = pb.build_pod5(tmp_path / "a.pod5", [pb.ReadSpec(read_id=read_id, signal=np.arange(8, dtype=np.int16))])
    table = tmp_path / "levels.txt"
    table.write_text("A\t1\nC\t2\nG\t3\nT\t4\n")
    bam = bb.write_bam(tmp_path / "reads.bam", [bb.anchorable(name=read_id)])
    fasta = bb.write_fasta(tmp_path / "ref.fa")

    def anchored(bam_path=bam, fasta_path=fasta):
        return AnchoredReads(bam_path, fasta_path, [0], 0, bb.MOTIF_OFFSET, orientation="time")

    return {"dir": tmp_path, "pod5": str(pod5.path), "table": str(table), "bam": str(bam), "fasta": str(fasta),
            "anchored": anchored}


def open_each(f, path):
    """Every entry point, handed `path` where it takes its file."""
    return {
        "Reader": lambda: marrowfin.Reader(path),
        "DatasetReader": lambda: marrowfin.DatasetReader(path),
        "DatasetReader list": lambda: marrowfin.DatasetReader([f["pod5"], path]),
        "Writer": lambda: marrowfin.Writer(path),
        "KmerTable.from_file": lambda: marrowfin.KmerTable.from_file(path),
        "AnchoredReads bam_path": lambda: f["anchored"](bam_path=path),
        "AnchoredReads ref_fasta": lambda: f["anchored"](fasta_path=path),
        "AnchoredReads.index_pod5": lambda: f["anchored"]().index_pod5([path]),
        "AnchoredReads.load_kmer_table": lambda: f["anchored"]().load_kmer_table(path),
    }


ENTRY_POINTS = list(open_each({}, "").keys())


@pytest.mark.parametrize("entry", ENTRY_POINTS)
@pytest.mark.parametrize("empty", [False, True], ids=["absent", "empty path"])
def test_a_missing_file_is_file_not_found(files, entry, empty):
    # The Writer's file is missing its directory; the empty path names no file, as for open("").
    missing = str(files["dir"] / "absent" / "x.pod5") if entry == "Writer" else str(files["dir"] / "absent.x")
    missing = "" if empty else missing
    call = open_each(files, missing)[entry]
    try:
        call()
    except OSError as e:  # the habit of callers stays good
        assert type(e) is FileNotFoundError
        assert e.errno == errno.ENOENT and e.strerror == os.strerror(errno.ENOENT)
        assert e.filename == missing
        assert str(e) == f"[Errno {errno.ENOENT}] {os.strerror(errno.ENOENT)}: '{missing}'"
    else:
        pytest.fail("no error")
    assert sorted(p.name for p in files["dir"].iterdir() if p.name.startswith(".marfin-tmp-")) == []


@pytest.mark.parametrize("entry", ENTRY_POINTS)
@pytest.mark.parametrize("form", [str, Fspath])
def test_a_nul_in_a_path_is_refused_before_any_file_is_touched(files, entry, form):
    # Cut at the NUL byte, each path would name a good input of its kind (or a
    # new file for the Writer): a call that reached the system would succeed.
    good = {"Writer": str(files["dir"] / "new.pod5"), "KmerTable.from_file": files["table"],
            "AnchoredReads bam_path": files["bam"], "AnchoredReads ref_fasta": files["fasta"],
            "AnchoredReads.load_kmer_table": files["table"]}.get(entry, files["pod5"])
    before = sorted(p.name for p in files["dir"].iterdir())
    with pytest.raises(ValueError, match="^embedded null byte"):
        open_each(files, form(good + "\0.ignored"))[entry]()
    assert sorted(p.name for p in files["dir"].iterdir()) == before


@pytest.mark.parametrize("call", [
    lambda f, p: marrowfin.KmerTable.from_file(p),
    lambda f, p: f["anchored"]().load_kmer_table(p),
], ids=["KmerTable.from_file", "AnchoredReads.load_kmer_table"])
def test_a_nul_in_a_bytes_path_is_refused(files, call):
    with pytest.raises(ValueError, match="^embedded null byte"):
        call(files, files["table"].encode() + b"\0.ignored")


def test_a_directory_given_with_a_nul_is_refused(files):
    with pytest.raises(ValueError, match="^embedded null byte"):
        marrowfin.DatasetReader(str(files["dir"]) + "\0")
    with pytest.raises(ValueError, match="^embedded null byte"):
        files["anchored"]().index_pod5([str(files["dir"]) + "\0"])


def test_the_bam_path_is_checked_before_the_reference_is_read(files):
    # The reference does not exist; the BAM path's NUL is what is reported.
    with pytest.raises(ValueError, match="^embedded null byte"):
        files["anchored"](bam_path=files["bam"] + "\0", fasta_path=str(files["dir"] / "absent.fa"))
