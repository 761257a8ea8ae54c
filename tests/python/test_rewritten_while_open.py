"""A POD5 file written over in place while readers have it open: every
operation of those readers raises OSError instead of crashing or reading
another file's bytes as its own, while readers opened before the file was
replaced by a rename, and readers opened afterwards, read their own file."""
import os
import subprocess
import sys
import textwrap
import uuid
from pathlib import Path

import numpy as np
import pytest

from tools.fixtures import pod5_builder as pb

REPO = Path(__file__).resolve().parents[2]


def run(script, *args):
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(script), *map(str, args)], capture_output=True,
                         text=True, timeout=120, cwd=REPO)
    assert out.returncode == 0, (out.returncode, out.stdout, out.stderr)
    return out.stdout.splitlines()


def make_reads(n, seed):
    rng = np.random.default_rng(seed)
    return [pb.ReadSpec(read_id=str(uuid.UUID(int=int(rng.integers(1, 2**62)) << 64 | i)), read_number=i,
                        signal=rng.integers(-500, 500, size=int(rng.integers(50, 2000))).astype(np.int16))
            for i in range(n)]


@pytest.fixture
def files(tmp_path):
    """d/a.pod5 (5 reads), the reads a Writer puts in its place (source.pod5),
    and the files later written over it: a larger one and a shorter one."""
    d = tmp_path / "d"
    d.mkdir()
    pb.build_pod5(d / "a.pod5", make_reads(5, 0), read_batch_size=2, signal_batch_size=2)
    pb.build_pod5(tmp_path / "source.pod5", make_reads(6, 1), read_batch_size=2, signal_batch_size=2)
    pb.build_pod5(tmp_path / "larger.pod5", make_reads(300, 2), read_batch_size=50, signal_batch_size=20)
    pb.build_pod5(tmp_path / "shorter.pod5", make_reads(1, 3))
    return tmp_path


SCENARIO = """
    import os, shutil, sys
    from pathlib import Path
    import marrowfin

    root, opener, second, rewrite = Path(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    d = root / "d"
    path = str(d / "a.pod5")
    before_rename = marrowfin.DatasetReader(str(d))
    # A Writer replaces the file by a rename: a new file at the same path.
    source = marrowfin.Reader(str(root / "source.pod5"))
    reads = source.reads()
    for target in (path, root / "same_size.pod5"):  # the second: another file of the same length
        with marrowfin.Writer(str(target)) as w:
            w.add_run_info(source.run_infos[0])
            w.add_reads(reads, [s for _, s in source.get_signals(reads)])
    size = os.path.getsize(path)
    assert os.path.getsize(root / "same_size.pod5") == size

    reader = marrowfin.Reader(path) if opener == "reader" else marrowfin.DatasetReader(str(d))
    records = list(reader)  # the reads table is open and read before the rewrite

    # Another program writes over the file in place: same inode, new bytes.
    if rewrite == "noise":
        noise = os.urandom(size)
        with open(path, "r+b") as f:
            f.write(noise)
    elif rewrite == "appended":
        with open(path, "ab") as f:
            f.write(os.urandom(1000))
    else:
        shutil.copyfile(root / f"{rewrite}.pod5", path)
    if second == "second":
        try:
            after = marrowfin.DatasetReader(str(d))
            print("second opener", len(list(after)), len(after.get_signals(list(after))))
        except marrowfin.Pod5Error as e:
            print("second opener", type(e).__name__)

    some = str(records[0].read_id)
    for name, call in [("iterate", lambda: list(reader)), ("read_ids", reader.read_ids),
                       ("to_dict", reader.to_dict), ("get_signals", lambda: reader.get_signals(records)),
                       ("reads", reader.reads), ("read_count", lambda: len(reader)),
                       ("selection", lambda: reader.reads(selection=[some])),
                       ("get_signal", lambda: reader.get_signal(records[1])),
                       ("byte_count", lambda: reader.byte_count(records[1]))]:
        for attempt in range(2):
            try:
                call()
                print(name, "no error")
            except Exception as e:
                print(name, type(e).__name__, e)
    print("before the rename", len(list(before_rename)), len(before_rename.get_signals(list(before_rename))))
"""


@pytest.mark.parametrize("opener, second, rewrite", [
    ("reader", "alone", "larger"), ("reader", "second", "larger"),
    ("dataset", "alone", "larger"), ("dataset", "second", "larger"),
    ("reader", "second", "shorter"), ("dataset", "alone", "shorter"),
    ("reader", "alone", "same_size"), ("dataset", "second", "same_size"),
    ("reader", "second", "noise"), ("dataset", "second", "noise"),
    ("reader", "alone", "appended"), ("dataset", "second", "appended"),
])
def test_every_operation_of_a_reader_of_a_file_written_over_raises_os_error(files, opener, second, rewrite):
    lines = run(SCENARIO, files, opener, second, rewrite)
    path = files / "d" / "a.pod5"
    if second == "second":
        # A dataset opened afterwards reads the file the path holds now.
        expected = {"larger": "300 300", "shorter": "1 1", "same_size": "6 6"}.get(rewrite, "Pod5Error")
        assert lines.pop(0) == f"second opener {expected}"
    same_size = rewrite in ("same_size", "noise")
    change = "changed while it was being read" if same_size else "changed size while it was being read"
    names = ["iterate", "read_ids", "to_dict", "get_signals", "reads", "read_count", "selection", "get_signal",
             "byte_count"]
    assert lines[:-1] == [f"{name} OSError {path} {change}" for name in names for _ in range(2)]
    # The file the rename replaced is untouched: its dataset reads it whole.
    assert lines[-1] == "before the rename 5 5"


def test_a_reads_table_footer_overwritten_in_place_is_not_read_again(tmp_path):
    # Bytes inside the file change but not its end, so nothing tells the
    # reader; what it parsed when it opened the reads table still holds, and
    # the batches it reads now are checked as they are read.
    built = pb.build_pod5(tmp_path / "a.pod5", make_reads(40, 4), read_batch_size=3)
    lines = run("""
        import sys, marrowfin
        from tools.fixtures import pod5_builder as pb
        path = sys.argv[1]
        data = open(path, "rb").read()
        offset, length = pb.table_span(data, "reads")
        footer_length = int.from_bytes(data[offset + length - 10:offset + length - 6], "little")
        for opener in (marrowfin.Reader, marrowfin.DatasetReader):
            reader = opener(path)
            next(iter(reader))  # the reads table is open
            with open(path, "r+b") as f:
                f.seek(offset + length - 10 - footer_length)
                f.write(b"\\xff" * footer_length)
            print(opener.__name__, len(list(reader)), len(reader.to_dict()["read_id"]))
            with open(path, "r+b") as f:
                f.write(data)
    """, built.path)
    assert lines == ["Reader 40 40", "DatasetReader 40 40"]


OPENING_WHILE_WRITTEN_OVER = """
    import multiprocessing as mp, os, sys, time
    import marrowfin

    path, source = sys.argv[1], sys.argv[2]
    data = open(source, "rb").read()

    def write_over(stop, parent):
        while not stop.is_set() and os.getppid() == parent:  # ends with its parent, a crashed one too
            with open(path, "wb") as f:  # cut to nothing, then written again
                f.write(data[:100])
                f.flush()
                f.write(data[100:])

    if __name__ == "__main__":
        stop = mp.Event()
        writer = mp.Process(target=write_over, args=(stop, os.getpid()))
        writer.start()
        end = time.monotonic() + 3
        opened = 0
        while time.monotonic() < end:
            try:
                marrowfin.Reader(path).run_infos
                opened += 1
            except Exception:
                pass
        stop.set()
        writer.join()
        print(opened)
"""


@pytest.mark.parametrize("real", pb.real_pod5_files(), ids=lambda p: p.name)
def test_opening_a_file_another_process_keeps_writing_over_never_crashes(tmp_path, real):
    """Opening reads the run-information table while another process cuts the
    file and writes it again: whatever bytes the open meets, it raises or
    opens, and never reads bytes that changed after they were checked."""
    path = tmp_path / "a.pod5"
    path.write_bytes(real.read_bytes())
    assert int(run(OPENING_WHILE_WRITTEN_OVER, path, real)[-1]) > 0
