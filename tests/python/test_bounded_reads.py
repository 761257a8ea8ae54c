"""Inputs read as streams (k-mer tables, reference FASTA, BAM): a bad line
stops the load at once, memory stays bounded whatever the file's size, and a
FIFO without a writer does not block."""
import os
import subprocess
import sys
import zlib
from pathlib import Path

import pytest

from tools.fixtures import bam_builder as bb

# Far below what the inputs below would take if read whole.
ADDRESS_SPACE_LIMIT = 1 << 30

LOAD = """
import resource, sys
limit = {limit}
if limit:
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
import marrowfin
kind, path, fasta = sys.argv[1:]
try:
    if kind == "table":
        marrowfin.KmerTable.from_file(path)
    else:
        marrowfin.AnchoredReads(path if kind == "bam" else fasta, path if kind == "reference" else fasta,
                                [0], 0, 3)
except ValueError as e:
    print(e)
"""


def gzip_bomb(path, inflated_mib):
    """A gzip file of `AAA\\t1` lines inflating to `inflated_mib` MiB; its
    trailer is left out, as a reader that keeps to the rules stops at line 2."""
    chunk = b"AAA\t1\n" * ((1 << 20) // 6)
    deflate = zlib.compressobj(9, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    first = deflate.compress(chunk) + deflate.flush(zlib.Z_FULL_FLUSH)
    # After a full flush the compressor starts afresh: the same input gives
    # the same bytes, which can be repeated.
    again = deflate.compress(chunk) + deflate.flush(zlib.Z_FULL_FLUSH)
    assert deflate.compress(chunk) + deflate.flush(zlib.Z_FULL_FLUSH) == again
    path.write_bytes(first + again * (inflated_mib - 1))
    return path


def load_in_child(kind, path, fasta, limit=None):
    out = subprocess.run([sys.executable, "-c", LOAD.format(limit=limit), kind, str(path), str(fasta)],
                         capture_output=True, text=True, timeout=60,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


@pytest.mark.parametrize("kind,source,message", [
    ("table", "bomb", "kmer table line 2: duplicate kmer: AAA"),
    ("table", "/dev/zero", "kmer table line 1 is longer than 65536 bytes"),
    ("reference", "/dev/zero",
     "reading reference /dev/zero: FASTA line 1: sequence data before the first '>' header"),
])
@pytest.mark.sanitizer_cannot("its shadow memory needs far more address space than the limit this test sets")
def test_endless_inputs_fail_early_in_bounded_memory(tmp_path, kind, source, message):
    path = gzip_bomb(tmp_path / "levels.txt.gz", 2048) if source == "bomb" else Path(source)
    fasta = bb.write_fasta(tmp_path / "ref.fa")
    assert load_in_child(kind, path, fasta, ADDRESS_SPACE_LIMIT) == message


def test_a_bam_fifo_without_writer_does_not_block(tmp_path):
    fifo = tmp_path / "reads.bam"
    os.mkfifo(fifo)
    assert load_in_child("bam", fifo, bb.write_fasta(tmp_path / "ref.fa")) == "unexpected end of file"
