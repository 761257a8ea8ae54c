"""The interpreter exits while daemon threads are busy inside the module.

At exit, Python 3.11 to 3.13 end a daemon thread that takes the interpreter
lock back with pthread_exit, which unwinds its stack: the module's frames
must let that unwind through, or the process aborts instead of exiting.
"""
import subprocess
import sys
import textwrap
import uuid

import numpy as np
import pytest

import marrowfin
from tools.fixtures import bam_builder as bb
from tools.fixtures.pod5_builder import ReadSpec, build_pod5

# Each case's setup defines make_call(), which returns a callable that one
# thread calls over and over; every call spends most of its time with the
# lock released.
CASES = {
    "Reader.get_signals": '''
        def make_call():
            reader = marrowfin.Reader(pod5_dir / "a.pod5")
            reads = reader.reads()
            return lambda: reader.get_signals(reads)
    ''',
    "DatasetReader.get_signals": '''
        def make_call():
            dataset = marrowfin.DatasetReader(pod5_dir)
            reads = dataset.reads()
            return lambda: dataset.get_signals(reads)
    ''',
    "Writer.add_reads": '''
        def make_call():
            writer = marrowfin.Writer(out_dir / f"{uuid.uuid4()}.pod5")
            run = writer.add_run_info(marrowfin.create_run_info("acq"))
            rng = np.random.default_rng(0)
            signals = [rng.integers(-2000, 2000, size=20000).astype(np.int16) for _ in range(50)]
            def call():
                reads = [marrowfin.ReadData(str(uuid.uuid4()), run_info_index=run) for _ in signals]
                writer.add_reads(reads, signals)
            return call
    ''',
    "AnchoredReads.extract": '''
        def make_call():
            anchored = marrowfin.AnchoredReads(bam, fasta, [-2, 0, 3], 0, 3, orientation="time")
            anchored.index_pod5([pod5_dir])
            ids = anchored.read_ids * 20
            return lambda: anchored.extract(ids, 100, 90)
    ''',
    "span_statistics_batch": '''
        def make_call():
            rng = np.random.default_rng(0)
            signal = rng.normal(60, 9, size=2_000_000).astype(np.float32)
            offsets = np.arange(0, 2_000_001, 1000, dtype=np.int64)
            spans = np.tile(np.array([[0, 900]], dtype=np.int64), (2000, 1))
            return lambda: marrowfin.span_statistics_batch(signal, offsets, spans, 1, median=True)
    ''',
}

SCRIPT = '''
    import pathlib, sys, threading, time, uuid
    import numpy as np
    import marrowfin
    bam, fasta, pod5_dir, out_dir = map(pathlib.Path, sys.argv[1:5])
    {setup}
    def busy(call, started):
        while True:
            call()
            started.set()
    started = [threading.Event() for _ in range(4)]
    for event in started:
        threading.Thread(target=busy, args=(make_call(), event), daemon=True).start()
    for event in started:
        assert event.wait(120)
    time.sleep(0.05)
    print("exiting", flush=True)
'''


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    """A BAM of anchorable reads, its reference and a directory of POD5 files with their signal."""
    root = tmp_path_factory.mktemp("exit")
    ids = sorted(str(uuid.uuid4()) for _ in range(200))
    bam = bb.write_bam(root / "reads.bam", [bb.anchorable(name=i) for i in ids])
    fasta = bb.write_fasta(root / "ref.fa")
    rng = np.random.default_rng(3)
    pod5_dir = root / "pod5"
    pod5_dir.mkdir()
    for name, part in (("a", ids[:120]), ("b", ids[120:])):
        build_pod5(pod5_dir / f"{name}.pod5",
                   [ReadSpec(read_id=i, signal=rng.integers(-2000, 2000, size=20000)) for i in part],
                   signal_batch_size=5)
    return bam, fasta, pod5_dir


@pytest.mark.parametrize("case", sorted(CASES))
def test_exit_with_daemon_threads_busy_in_a_call(inputs, tmp_path, case):
    script = textwrap.dedent(SCRIPT).format(setup=textwrap.dedent(CASES[case]).strip())
    done = subprocess.run([sys.executable, "-c", script, *map(str, inputs), str(tmp_path)],
                          capture_output=True, text=True, timeout=300)
    assert (done.returncode, done.stdout, done.stderr) == (0, "exiting\n", "")



# Writers of daemon threads keep their output threads writing signal batches
# while the process exits: whatever writing a batch uses must outlive the
# exit's wait for the running batches. The process exits as soon as the
# output threads have begun, while they still have most of their batches to
# write. Under the sanitizers a use of what exit has destroyed fails the run;
# several runs, since each exit meets the output threads at another point of
# their work.
WRITERS_AT_EXIT = '''
    import glob, os, sys, threading, time, uuid
    import numpy as np
    import marrowfin
    out_dir = sys.argv[1]
    signal = np.random.default_rng(0).integers(-2000, 2000, size=20000).astype(np.int16)
    def busy():
        writer = marrowfin.Writer(f"{out_dir}/{uuid.uuid4()}.pod5")
        run = writer.add_run_info(marrowfin.create_run_info("acq"))
        while True:
            writer.add_reads([marrowfin.ReadData(str(uuid.uuid4()), run_info_index=run) for _ in range(300)],
                             [signal] * 300)
    for _ in range(3):
        threading.Thread(target=busy, daemon=True).start()
    deadline = time.monotonic() + 120
    while sum(os.path.getsize(p) for p in glob.glob(f"{out_dir}/.marfin-tmp-*")) < (8 << 20):
        assert time.monotonic() < deadline
        time.sleep(0.005)
    print("exiting", flush=True)
    sys.exit(0)
'''


@pytest.mark.parametrize("run", range(8))
def test_exit_while_daemon_writers_write_batches(tmp_path, run):
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(WRITERS_AT_EXIT), str(tmp_path)],
                          capture_output=True, text=True, timeout=300)
    assert (done.returncode, done.stdout, done.stderr) == (0, "exiting\n", "")
    assert list(tmp_path.iterdir()) == []  # the writers' temporary files are removed


# A normal exit leaves no temporary file. A Writer the interpreter never
# collects (one a daemon thread holds or is writing with, or a module's whose
# globals a daemon thread's code keeps alive) is discarded as the process
# exits, leaving the destination as it was; one it collects is committed, as
# at any collection. Each case makes its writer, then the script exits.
UNFINISHED_AT_EXIT = {
    "daemon thread looping on add_reads": ("kept", '''
        started = threading.Event()
        def busy():
            writer = marrowfin.Writer(dest)
            run = writer.add_run_info(marrowfin.create_run_info("acq"))
            while True:
                writer.add_reads(*reads(run))
                started.set()
        threading.Thread(target=busy, daemon=True).start()
        assert started.wait(120)
    '''),
    "daemon thread holding a writer given reads": ("kept", '''
        given = threading.Event()
        def hold():
            writer = marrowfin.Writer(dest)
            writer.add_reads(*reads(writer.add_run_info(marrowfin.create_run_info("acq"))))
            given.set()
            threading.Event().wait()
        threading.Thread(target=hold, daemon=True).start()
        assert given.wait(120)
    '''),
    "module-level writer beside an idle daemon thread": ("kept", '''
        writer = marrowfin.Writer(dest)
        writer.add_reads(*reads(writer.add_run_info(marrowfin.create_run_info("acq"))))
        def idle():
            threading.Event().wait()
        threading.Thread(target=idle, daemon=True).start()
    '''),
    "module-level writer collected at exit": ("committed", '''
        writer = marrowfin.Writer(dest)
        writer.add_reads(*reads(writer.add_run_info(marrowfin.create_run_info("acq"))))
    '''),
}

UNFINISHED_SCRIPT = '''
    import sys, threading, uuid
    import numpy as np
    import marrowfin
    dest = sys.argv[1]
    signal = np.random.default_rng(0).integers(-2000, 2000, size=20000).astype(np.int16)
    def reads(run, n=50):
        return [marrowfin.ReadData(str(uuid.uuid4()), run_info_index=run) for _ in range(n)], [signal] * n
    {setup}
    print("exiting", flush=True)
'''


@pytest.mark.parametrize("run", range(2))
@pytest.mark.parametrize("file_there", [True, False])
@pytest.mark.parametrize("case", list(UNFINISHED_AT_EXIT))
def test_a_normal_exit_leaves_no_temporary_file(tmp_path, case, file_there, run):
    outcome, setup = UNFINISHED_AT_EXIT[case]
    dest = tmp_path / "out.pod5"
    if file_there:
        dest.write_bytes(b"the file that was there")
    script = textwrap.dedent(UNFINISHED_SCRIPT).format(setup=textwrap.dedent(setup).strip())
    done = subprocess.run([sys.executable, "-c", script, str(dest)], capture_output=True, text=True, timeout=300)
    assert (done.returncode, done.stdout, done.stderr) == (0, "exiting\n", "")
    assert [p.name for p in tmp_path.iterdir()] == (["out.pod5"] if file_there or outcome == "committed" else [])
    if outcome == "committed":
        with marrowfin.Reader(dest) as reader:
            assert len(reader) == 50
    elif file_there:
        assert dest.read_bytes() == b"the file that was there"
