"""The interpreter exits while daemon threads are busy inside the module,
and what every way a program ends does to the Writers never closed.

At exit, Python 3.11 to 3.13 end a daemon thread that takes the interpreter
lock back with pthread_exit, which unwinds its stack: the module's frames
must let that unwind through, or the process aborts instead of exiting.
"""
import concurrent.futures
import os
import re
import signal
import subprocess
import sys
import textwrap
import time
import uuid

import numpy as np
import pytest

import marrowfin
from tools.fixtures import bam_builder as bb
from tools.fixtures.pod5_builder import ReadSpec, build_pod5


# What an exit says of each write it discards: one line on standard error.
DISCARDED_LINE = re.compile(
    r'marrowfin: discarded the unfinished write of "(.*)" at exit: its Writer was never closed, so the '
    r'destination is left as it was; close each Writer, or use it in a `with` block, to have its file written')


def discarded_at_exit(stderr):
    """The destinations named by the lines of `stderr` that tell of a write discarded at exit, in order."""
    return [m.group(1) for line in stderr.splitlines() if (m := DISCARDED_LINE.fullmatch(line))]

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
    assert (done.returncode, done.stdout) == (0, "exiting\n"), done.stderr
    # Each of the four writers is discarded, and said to be; nothing else is said.
    discarded = discarded_at_exit(done.stderr)
    assert len(discarded) == len(done.stderr.splitlines()) == (4 if case == "Writer.add_reads" else 0)
    assert len(set(discarded)) == len(discarded)
    assert all(os.path.dirname(d) == str(tmp_path) for d in discarded)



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
    def sizes():  # of the temporary files; past their first 24 bytes once a writer has signal written
        return [os.path.getsize(p) for p in glob.glob(f"{out_dir}/.marfin-tmp-*")]
    while len(sizes()) < 3 or min(sizes()) <= 24 or sum(sizes()) < (8 << 20):
        assert time.monotonic() < deadline
        time.sleep(0.005)
    print("exiting", flush=True)
    sys.exit(0)
'''


@pytest.mark.parametrize("run", range(8))
def test_exit_while_daemon_writers_write_batches(tmp_path, run):
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(WRITERS_AT_EXIT), str(tmp_path)],
                          capture_output=True, text=True, timeout=300)
    assert (done.returncode, done.stdout) == (0, "exiting\n"), done.stderr
    discarded = discarded_at_exit(done.stderr)
    assert len(discarded) == len(done.stderr.splitlines()) == len(set(discarded)) == 3
    assert all(os.path.dirname(d) == str(tmp_path) for d in discarded)
    assert list(tmp_path.iterdir()) == []  # the writers' temporary files are removed


# A normal exit leaves no temporary file. A Writer the interpreter never
# collects (one a daemon thread holds or is writing with, or a module's whose
# globals a daemon thread's code keeps alive) is discarded as the process
# exits, leaving the destination as it was, and is named on standard error.
# Each case makes its writer, then the script exits.
UNFINISHED_AT_EXIT = {
    "daemon thread looping on add_reads": '''
        started = threading.Event()
        def busy():
            writer = marrowfin.Writer(dest)
            run = writer.add_run_info(marrowfin.create_run_info("acq"))
            while True:
                writer.add_reads(*reads(run))
                started.set()
        threading.Thread(target=busy, daemon=True).start()
        assert started.wait(120)
    ''',
    "daemon thread holding a writer given reads": '''
        given = threading.Event()
        def hold():
            writer = marrowfin.Writer(dest)
            writer.add_reads(*reads(writer.add_run_info(marrowfin.create_run_info("acq"))))
            given.set()
            threading.Event().wait()
        threading.Thread(target=hold, daemon=True).start()
        assert given.wait(120)
    ''',
    "module-level writer beside an idle daemon thread": '''
        writer = marrowfin.Writer(dest)
        writer.add_reads(*reads(writer.add_run_info(marrowfin.create_run_info("acq"))))
        def idle():
            threading.Event().wait()
        threading.Thread(target=idle, daemon=True).start()
    ''',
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
    dest = tmp_path / "out.pod5"
    if file_there:
        dest.write_bytes(b"the file that was there")
    script = textwrap.dedent(UNFINISHED_SCRIPT).format(setup=textwrap.dedent(UNFINISHED_AT_EXIT[case]).strip())
    done = subprocess.run([sys.executable, "-c", script, str(dest)], capture_output=True, text=True, timeout=300)
    assert (done.returncode, done.stdout) == (0, "exiting\n"), done.stderr
    assert discarded_at_exit(done.stderr) == [str(dest)] and len(done.stderr.splitlines()) == 1, done.stderr
    assert [p.name for p in tmp_path.iterdir()] == (["out.pod5"] if file_there else [])
    if file_there:
        assert dest.read_bytes() == b"the file that was there"


@pytest.fixture(scope="module")
def good_file(tmp_path_factory):
    """The bytes of a complete POD5 file, there before each job writes over it."""
    path = tmp_path_factory.mktemp("good") / "good.pod5"
    build_pod5(path, [ReadSpec(read_id=str(uuid.uuid4()), signal=np.arange(500)) for _ in range(3)])
    return path.read_bytes()


def read_count(path):
    with marrowfin.Reader(path) as reader:
        return len(reader)


# A job that ends with its Writers unclosed. `setup` makes the Writers, each
# given 10 reads, and calls end() once they are given, from the module or
# from within a function; `ending` defines end(). The destinations each
# setup writes are listed with it.
JOB = '''
import os, signal, sys, threading, time, uuid
import numpy as np
import marrowfin
out_dir = sys.argv[1]
samples = np.random.default_rng(0).integers(-2000, 2000, size=20000).astype(np.int16)
def reads(run, n=10):
    return [marrowfin.ReadData(str(uuid.uuid4()), run_info_index=run) for _ in range(n)], [samples] * n
def writer_given_reads(name):
    writer = marrowfin.Writer(os.path.join(out_dir, name))
    writer.add_reads(*reads(writer.add_run_info(marrowfin.create_run_info("acq"))))
    return writer
{ending}
{setup}
'''

UNCLOSED = {
    "writers kept in a dict": (["a.pod5", "b.pod5"], '''
        writers = {barcode: writer_given_reads(f"{barcode}.pod5") for barcode in ("a", "b")}
        end()
    '''),
    "a writer local to the function the exception leaves": (["a.pod5"], '''
        def job():
            writer = writer_given_reads("a.pod5")
            end()
        job()
    '''),
    "a daemon thread writing": (["a.pod5"], '''
        started = threading.Event()
        def busy():
            writer = writer_given_reads("a.pod5")
            while True:
                writer.add_reads(*reads(0))
                started.set()
        threading.Thread(target=busy, daemon=True).start()
        assert started.wait(120)
        end()
    '''),
    "a daemon thread holding a writer": (["a.pod5"], '''
        given = threading.Event()
        def hold():
            writer = writer_given_reads("a.pod5")
            given.set()
            threading.Event().wait()
        threading.Thread(target=hold, daemon=True).start()
        assert given.wait(120)
        end()
    '''),
    "a module-level writer beside an idle daemon thread": (["a.pod5"], '''
        writer = writer_given_reads("a.pod5")
        def idle():
            threading.Event().wait()
        threading.Thread(target=idle, daemon=True).start()
        end()
    '''),
}

# How the program ends on an uncaught exception, and the return code seen:
# an uncaught KeyboardInterrupt ends the process by SIGINT once the
# interpreter has finalised. "Ctrl-C" is a SIGINT sent while the job sleeps.
UNCAUGHT = {
    "exception": (1, '''
        def end():
            raise RuntimeError("the job failed")
    '''),
    "KeyboardInterrupt": (-signal.SIGINT, '''
        def end():
            raise KeyboardInterrupt
    '''),
    "Ctrl-C": (-signal.SIGINT, '''
        def end():
            signal.signal(signal.SIGINT, signal.default_int_handler)  # also where it was started ignoring SIGINT
            print("ready", flush=True)
            while True:  # a SIGINT handled just before one sleep began ends the next
                time.sleep(0.05)
    '''),
}


def job_script(setup, ending):
    return textwrap.dedent(JOB).format(setup=textwrap.dedent(setup).strip(), ending=textwrap.dedent(ending).strip())


def run_job(command, out_dir, ctrl_c=False, **kwargs):
    """Runs the job's command with `out_dir` as its argument; with `ctrl_c`, sends SIGINT once it is ready."""
    job = subprocess.Popen([*command, str(out_dir)], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True, **kwargs)
    try:
        if ctrl_c:
            assert job.stdout.readline() == "ready\n"
            job.send_signal(signal.SIGINT)
        stdout, stderr = job.communicate(timeout=300)
    finally:
        job.kill()
        job.wait()
    return job.returncode, stdout, stderr


def given_good_files(out_dir, names, good):
    out_dir.mkdir()
    for name in names:
        (out_dir / name).write_bytes(good)


@pytest.mark.parametrize("ending", list(UNCAUGHT))
@pytest.mark.parametrize("case", list(UNCLOSED))
def test_an_uncaught_exception_discards_every_unclosed_writer(tmp_path, good_file, case, ending):
    names, setup = UNCLOSED[case]
    code, end = UNCAUGHT[ending]
    out_dir = tmp_path / "out"
    given_good_files(out_dir, names, good_file)
    returncode, _, stderr = run_job([sys.executable, "-c", job_script(setup, end)], out_dir,
                                    ctrl_c=ending == "Ctrl-C")
    assert returncode == code, stderr
    assert sorted(discarded_at_exit(stderr)) == [str(out_dir / name) for name in names], stderr
    assert sorted(p.name for p in out_dir.iterdir()) == names  # no temporary file is left
    for name in names:
        assert (out_dir / name).read_bytes() == good_file


# The program's main code run as `python -c`, as a script file and as a
# module (`python -m`, through runpy) ends on an exception the same way.
@pytest.mark.parametrize("launch", ["-c", "script", "-m"])
def test_every_way_of_running_a_program_discards_at_an_uncaught_exception(tmp_path, good_file, launch):
    names, setup = UNCLOSED["writers kept in a dict"]
    script = job_script(setup, UNCAUGHT["exception"][1])
    job_dir = tmp_path / "job"
    job_dir.mkdir()
    (job_dir / "the_job.py").write_text(script)
    command = {"-c": [sys.executable, "-c", script], "script": [sys.executable, str(job_dir / "the_job.py")],
               "-m": [sys.executable, "-m", "the_job"]}[launch]
    out_dir = tmp_path / "out"
    given_good_files(out_dir, names, good_file)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(job_dir), os.environ.get("PYTHONPATH", "")]))
    returncode, _, stderr = run_job(command, out_dir, env=env)
    assert returncode == 1, stderr
    assert sorted(discarded_at_exit(stderr)) == [str(out_dir / name) for name in names], stderr
    assert sorted(p.name for p in out_dir.iterdir()) == names
    for name in names:
        assert (out_dir / name).read_bytes() == good_file


# Every way a program ends, by every holder of a Writer left unclosed: the
# Writer is discarded whenever it is collected, and so is the temporary file
# of one never collected; the destination keeps the good file, and one line
# on standard error names it. Only close() and a `with` block commit. Each
# case is a small job of its own, run beside the others.

# The endings: the job calls end() once its Writer is made and given a run
# info and a read. Each with the return code seen, and whether our line is
# all there is on standard error (no traceback, no console).
ENDINGS = {
    "normal end": (0, True, """
        def end():
            pass
    """),
    "sys.exit(0)": (0, True, """
        def end():
            sys.exit(0)
    """),
    "sys.exit(130) after a caught KeyboardInterrupt": (130, True, """
        def end():
            try:
                raise KeyboardInterrupt
            except KeyboardInterrupt:
                sys.exit(130)
    """),
    "uncaught exception": (1, False, """
        def end():
            raise RuntimeError("the job failed")
    """),
    "real SIGINT": (-signal.SIGINT, False, UNCAUGHT["Ctrl-C"][1]),
    "exception after code.interact()": (1, False, """
        def end():
            code.interact(banner="", exitmsg="")  # its input is at its end
            raise RuntimeError("the job failed")
    """),
    "pytest-style sys.last_value": (0, True, """
        def end():
            try:
                raise AssertionError("a test failed")
            except AssertionError as e:
                sys.last_type, sys.last_value, sys.last_traceback = type(e), e, e.__traceback__
    """),
}

# The holders, with when the line says the write was discarded: "at exit"
# once the interpreter is finishing (a module's globals, the final removal of
# a daemon thread's), "when it was collected" before. A local's frame may be
# kept by a traceback until the interpreter finishes, depending on the
# ending and the Python version: either is right.
HOLDERS = {
    "module level": ("at exit", """
        writer = given(marrowfin.Writer(dest))
        end()
    """),
    "a local": (None, """
        def job():
            writer = given(marrowfin.Writer(dest))
            end()
        job()
    """),
    "dropped by an atexit callback registered after the import": ("when it was collected", """
        held = [given(marrowfin.Writer(dest))]
        atexit.register(held.clear)
        end()
    """),
    "a non-daemon thread": ("when it was collected", """
        made = threading.Event()
        def work():  # holds its writer until the interpreter's exit begins
            writer = given(marrowfin.Writer(dest))
            made.set()
            threading.main_thread().join()
        threading.Thread(target=work).start()
        assert made.wait(60)
        end()
    """),
    "a daemon thread": ("at exit", """
        made = threading.Event()
        def hold():
            writer = given(marrowfin.Writer(dest))
            made.set()
            threading.Event().wait()
        threading.Thread(target=hold, daemon=True).start()
        assert made.wait(60)
        end()
    """),
    "a function that returns without closing": ("when it was collected", """
        def job():
            writer = given(marrowfin.Writer(dest))
        job()
        end()
    """),
}

# Controls: a Writer closed, or used in a `with` block, is committed whatever
# ending follows.
COMMITTING = {
    "close()": """
        given(marrowfin.Writer(dest)).close()
        end()
    """,
    "a with block": """
        with marrowfin.Writer(dest) as writer:
            given(writer)
        end()
    """,
}

ENDING_JOB = """
import atexit, code, signal, sys, threading, time
import numpy as np
import marrowfin
dest = sys.argv[1]
READ_ID = "{read_id}"
def given(writer):
    run = writer.add_run_info(marrowfin.create_run_info("acq"))
    writer.add_read_data(marrowfin.ReadData(READ_ID, run_info_index=run), np.arange(100, dtype=np.int16))
    return writer
{ending}
{holder}
"""
READ_ID = str(uuid.uuid4())


def discarded_line(dest, when):
    return (f'marrowfin: discarded the unfinished write of "{dest}" {when}: its Writer was never closed, so the '
            f'destination is left as it was; close each Writer, or use it in a `with` block, to have its file written')


def run_ending_job(out_dir, ending, holder):
    """Runs one job over out_dir/out.pod5; a "ready" job gets its SIGINT once it says so."""
    code = COMMITTING[holder] if holder in COMMITTING else HOLDERS[holder][1]
    script = ENDING_JOB.format(read_id=READ_ID, ending=textwrap.dedent(ENDINGS[ending][2]).strip(),
                               holder=textwrap.dedent(code).strip())
    return run_job([sys.executable, "-c", script], out_dir / "out.pod5", ctrl_c=ending == "real SIGINT")


ENDING_CASES = [(ending, holder) for ending in ENDINGS for holder in [*HOLDERS, *COMMITTING]]


@pytest.fixture(scope="module")
def ended_jobs(tmp_path_factory, good_file):
    """Every job of the table, run a few at a time: (ending, holder) -> (its directory, what it returned)."""
    root = tmp_path_factory.mktemp("endings")

    def run(case):
        out_dir = root / f"job{ENDING_CASES.index(case)}"
        given_good_files(out_dir, ["out.pod5"], good_file)
        try:
            return out_dir, run_ending_job(out_dir, *case)
        except Exception as e:  # reported by the case's own test
            return out_dir, e

    with concurrent.futures.ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 1)) as pool:
        return dict(zip(ENDING_CASES, pool.map(run, ENDING_CASES)))


@pytest.mark.parametrize("ending, holder", ENDING_CASES)
def test_every_ending_by_every_holder(ended_jobs, good_file, ending, holder):
    out_dir, done = ended_jobs[ending, holder]
    if isinstance(done, Exception):
        raise done
    returncode, _, stderr = done
    code, quiet, _ = ENDINGS[ending]
    dest = out_dir / "out.pod5"
    assert returncode == code, stderr
    assert [p.name for p in out_dir.iterdir()] == ["out.pod5"]  # nothing is left beside it
    ours = [line for line in stderr.splitlines() if line.startswith("marrowfin")]
    if holder in COMMITTING:
        assert ours == [], stderr
        with marrowfin.Reader(dest) as reader:
            assert reader.read_ids() == [READ_ID]
        return
    assert dest.read_bytes() == good_file
    when = HOLDERS[holder][0]
    assert ours in ([[discarded_line(dest, when)]] if when else
                    [[discarded_line(dest, "at exit")], [discarded_line(dest, "when it was collected")]]), stderr
    if quiet:
        assert stderr == ours[0] + "\n"


# Writers held by a daemon thread, half of them given a read, are left to the
# exit's final sweep; the program fills its standard error (a pipe the
# parent does not read) before it exits, so the sweep stops at its first
# line. A SIGTERM or SIGINT then still ends the process promptly, by that
# signal, with every temporary file removed, also where the main thread,
# which sweeps, blocks that signal (it then reaches another thread).
BLOCKED_STDERR_JOB = """
import fcntl, os, signal, sys, threading
import numpy as np
import marrowfin
out_dir = sys.argv[1]
samples = np.arange(100, dtype=np.int16)
made = threading.Event()
def hold():
    writers = [marrowfin.Writer(os.path.join(out_dir, f"{k}.pod5")) for k in range(200)]
    for writer in writers[::2]:
        run = writer.add_run_info(marrowfin.create_run_info("acq"))
        writer.add_read_data(marrowfin.ReadData("{read_id}", run_info_index=run), samples)
    made.set()
    threading.Event().wait()
threading.Thread(target=hold, daemon=True).start()
assert made.wait(60)
flags = fcntl.fcntl(2, fcntl.F_GETFL)
fcntl.fcntl(2, fcntl.F_SETFL, flags | os.O_NONBLOCK)
try:
    while True:
        os.write(2, b"x" * 4096)
except BlockingIOError:
    pass
for size in (256, 16, 1):
    try:
        while True:
            os.write(2, b"x" * size)
    except BlockingIOError:
        pass
fcntl.fcntl(2, fcntl.F_SETFL, flags)
if sys.argv[2] != "none":
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.Signals[sys.argv[2]]})
print("ready", flush=True)
"""


@pytest.mark.parametrize("main_blocks_it", [False, True], ids=["unblocked", "main-thread-blocks-it"])
@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_a_held_signal_ends_the_exits_sweep_while_standard_error_is_blocked(tmp_path, sig, main_blocks_it):
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    read_end, write_end = os.pipe()
    blocked = sig.name if main_blocks_it else "none"
    job = subprocess.Popen([sys.executable, "-c", BLOCKED_STDERR_JOB.replace("{read_id}", READ_ID), str(out_dir), blocked],
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=write_end, text=True)
    os.close(write_end)
    with job:
        try:
            assert job.stdout.readline() == "ready\n"
            # The sweep has begun once a temporary file is gone; it then
            # waits in its first line.
            deadline = time.monotonic() + 60
            while len(list(out_dir.iterdir())) == 200:
                assert time.monotonic() < deadline
                time.sleep(0.01)
            time.sleep(0.2)
            assert job.poll() is None
            job.send_signal(sig)
            returncode = job.wait(timeout=10)
        finally:
            job.kill()
            os.close(read_end)
    assert returncode == -sig
    assert list(out_dir.iterdir()) == []


# A program that sets SIGPIPE back to its default action, its standard error
# a pipe whose reader has gone: the lines of the Writers it leaves unclosed
# (module-level ones discarded as modules are cleared, and those of a daemon
# thread by the exit's sweep) are lost, never the files, and it exits as it
# would have.
SIGPIPE_JOB = """
import os, signal, sys, threading
import numpy as np
import marrowfin
signal.signal(signal.SIGPIPE, signal.SIG_DFL)
out_dir = sys.argv[1]
samples = np.arange(100, dtype=np.int16)
def given(name):
    writer = marrowfin.Writer(os.path.join(out_dir, name))
    run = writer.add_run_info(marrowfin.create_run_info("acq"))
    writer.add_read_data(marrowfin.ReadData("{read_id}", run_info_index=run), samples)
    return writer
module_level = [given(f"m{k}.pod5") for k in range(5)]
made = threading.Event()
def hold():
    writers = [given(f"d{k}.pod5") for k in range(20)]
    made.set()
    threading.Event().wait()
threading.Thread(target=hold, daemon=True).start()
assert made.wait(60)
print("exiting", flush=True)
"""


def test_no_line_raises_sigpipe_when_standard_error_has_no_reader(tmp_path):
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        done = subprocess.run([sys.executable, "-c", SIGPIPE_JOB.replace("{read_id}", READ_ID), str(out_dir)],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=write_end, text=True,
                              timeout=120)
    finally:
        os.close(write_end)
    assert (done.returncode, done.stdout) == (0, "exiting\n")
    assert list(out_dir.iterdir()) == []


# The temporary file is removed through the directory the Writer holds open:
# a folder renamed while the write is pending does not keep it.
@pytest.mark.parametrize("ending", ["normal exit", "exception"])
def test_the_exit_removes_the_temporary_file_from_a_renamed_folder(tmp_path, good_file, ending):
    out_dir = tmp_path / "out"
    given_good_files(out_dir, ["a.pod5"], good_file)
    moved = tmp_path / "moved"
    end = f'''
        def end():
            os.rename(out_dir, {str(moved)!r})
            {"raise RuntimeError('the job failed')" if ending == "exception" else "pass"}
    '''
    returncode, _, stderr = run_job([sys.executable, "-c", job_script(UNCLOSED["a daemon thread holding a writer"][1],
                                                                         end)], out_dir)
    assert returncode == (1 if ending == "exception" else 0), stderr
    assert discarded_at_exit(stderr) == [str(out_dir / "a.pod5")]
    assert not out_dir.exists()
    assert [p.name for p in moved.iterdir()] == ["a.pod5"]
    assert (moved / "a.pod5").read_bytes() == good_file


# A forked child that ends on an exception leaves the Writer it inherited to
# its parent, which then commits it.
FORKED = '''
    writer = writer_given_reads("a.pod5")
    if os.fork() == 0:
        raise RuntimeError("the child failed")
    _, status = os.wait()
    assert os.waitstatus_to_exitcode(status) == 1
    assert len(os.listdir(out_dir)) == 2  # the destination and the parent's temporary file
    writer.close()
    print("closed", flush=True)
'''


def test_a_forked_child_ending_on_an_exception_leaves_its_parents_writer(tmp_path, good_file):
    out_dir = tmp_path / "out"
    given_good_files(out_dir, ["a.pod5"], good_file)
    returncode, stdout, stderr = run_job([sys.executable, "-c", job_script(FORKED, "")], out_dir)
    assert (returncode, stdout) == (0, "closed\n"), stderr
    assert "the child failed" in stderr
    assert discarded_at_exit(stderr) == []
    assert [p.name for p in out_dir.iterdir()] == ["a.pod5"]
    assert read_count(out_dir / "a.pod5") == 10
