"""Under a limit on threads, every call runs on the threads there are.

A process may be refused new threads at any time: a limit on its user's
threads (RLIMIT_NPROC, as `ulimit -u` sets on shared cluster nodes) counts
every thread of every process of that user. Each case runs one call in a
child process allowed N threads in all and checks that it neither aborts nor
hangs, prints nothing of its own, and gives the result the same call gives
here without the limit.

Two ways to set the limit, each case run under both where they work: the
kernel's RLIMIT_NPROC for a user that runs nothing else (root is exempt
from it, so only when the tests run as root, which can switch users), and
a preloaded pthread_create that refuses once the process has N threads (any
user, with a C compiler).
"""
import os
import random
import shutil
import subprocess
import sys
import uuid
from pathlib import Path

import numpy as np
import pytest

import marrowfin
from tools.fixtures import bam_builder as bb
from tools.fixtures.pod5_builder import ReadSpec, build_pod5

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
CHILD = HERE / "thread_limit_child.py"
sys.path.insert(0, str(HERE))
import thread_limit_child as child  # noqa: E402

# A user that runs no other process, so that only the child counts against
# its limit.
UID = random.randrange(3_000_000, 4_000_000)
# Far above what any call here takes, even sanitized; it only ends a hang.
TIMEOUT = 180


def child_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(Path(marrowfin.__file__).parent), str(ROOT), env.get("PYTHONPATH", "")])
    env["OPENBLAS_NUM_THREADS"] = "1"  # numpy's own threads would take the room
    env.pop("MARROWFIN_NUM_THREADS", None)
    return env


class Limit:
    """Runs a command with at most `n` threads, in one of the two ways."""

    def __init__(self, way, shim=None):
        self.way, self.shim = way, shim

    def command(self, n, argv, uid=UID):
        """The command and environment that run `argv` under the limit, as
        `uid` for the kernel's limit (processes of one user share it)."""
        env = child_env()
        if self.way == "nproc":
            # The child may still read and write root's files: its capabilities
            # exempt it from file permissions, not from the thread limit.
            caps = "+dac_override,+dac_read_search"
            argv = ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", f"--inh-caps={caps}",
                    f"--ambient-caps={caps}", "prlimit", f"--nproc={n}", *argv]
        else:
            env["LD_PRELOAD"] = " ".join(filter(None, [env.get("LD_PRELOAD", ""), str(self.shim)]))
            env["MARROWFIN_TEST_MAX_THREADS"] = str(n)
        return argv, env

    def run(self, n, argv, timeout=TIMEOUT):
        argv, env = self.command(n, argv)
        return subprocess.run(argv, capture_output=True, text=True, env=env, cwd=ROOT, timeout=timeout)

    def run_at_once(self, n, argvs, same_user):
        """Runs the commands at the same time, each under the limit: all as
        one user, who then shares the kernel's limit among them, or each as a
        user of its own. Returns what each printed, once all have ended."""
        started = []
        for k, argv in enumerate(argvs):
            argv, env = self.command(n, argv, UID if same_user else UID + 1 + k)
            started.append(subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                            env=env, cwd=ROOT))
        done = []
        for p in started:
            try:
                out, err = p.communicate(timeout=TIMEOUT)
            except subprocess.TimeoutExpired:
                for q in started:
                    q.kill()
                pytest.fail(f"{argvs[0][1:]} with {n} threads allowed did not end within {TIMEOUT} s")
            done.append(subprocess.CompletedProcess(p.args, p.returncode, out, err))
        return done


def shared_library(tmp_path_factory, source, *libs):
    """`source` (beside this file) built as a shared library for a child to load."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if not cc:
        pytest.skip(f"no C compiler for {source}")
    lib = tmp_path_factory.mktemp("lib") / Path(source).with_suffix(".so").name
    subprocess.run([cc, "-shared", "-fPIC", "-O2", "-o", str(lib), str(HERE / source), *libs], check=True,
                   capture_output=True)
    return lib


@pytest.fixture(scope="module", params=["nproc", "preload"])
def limit(request, tmp_path_factory):
    if request.param == "nproc":
        if os.geteuid() != 0 or not shutil.which("setpriv") or not shutil.which("prlimit"):
            pytest.skip("RLIMIT_NPROC for another user needs root, setpriv and prlimit")
        way = Limit("nproc")
    else:
        way = Limit("preload", shared_library(tmp_path_factory, "pthread_limit.c", "-ldl"))
    probe = way.run(64, [sys.executable, "-c", "import marrowfin"], timeout=60)
    if probe.returncode != 0:
        pytest.skip(f"cannot run a limited child here: {probe.stderr.strip()[-300:]}")
    return way


def call_argv(*args):
    return [sys.executable, str(CHILD), *map(str, args)]


def run_call(limit, n, *args):
    """The child's digest, once it ended by itself, cleanly and silently."""
    try:
        done = limit.run(n, call_argv(*args))
    except subprocess.TimeoutExpired:
        pytest.fail(f"{args[0]} with {n} threads allowed did not end within {TIMEOUT} s")
    return clean_digest(done)


def clean_digest(done):
    return ended_cleanly(done.returncode, done.stdout, done.stderr)


def ended_cleanly(returncode, stdout, stderr):
    assert "terminate called" not in stderr, stderr
    assert returncode == 0, stderr
    # Arrow's allocator says so when its own background thread cannot start;
    # the library itself prints nothing.
    own = [line for line in stderr.splitlines() if not line.startswith("<jemalloc>")]
    assert own == [], stderr
    return stdout.strip()


def usable_cpus():
    return len(os.sched_getaffinity(0))


@pytest.fixture(scope="module")
def many_reads(tmp_path_factory):
    rng = np.random.default_rng(2)
    reads = [ReadSpec(signal=rng.integers(-2000, 2000, size=int(rng.integers(20, 600)))) for _ in range(3000)]
    return build_pod5(tmp_path_factory.mktemp("limit") / "many.pod5", reads, signal_batch_size=50).path


@pytest.mark.parametrize("n", [1, 2, 3, 4, 6, 9])
def test_get_signals(limit, many_reads, n):
    assert run_call(limit, n, "signals", many_reads) == child.signals(many_reads)


@pytest.mark.parametrize("n", [1, 3, 6, 9])
def test_span_statistics_batch(limit, n):
    assert run_call(limit, n, "span_stats") == child.span_stats()


# With one thread allowed the Writer's output thread cannot start at all; with
# more, the worker pool may or may not leave it room.
@pytest.mark.parametrize("n", [1, 3, 6])
def test_writer_adds_reads_in_a_with_block(limit, tmp_path, n):
    out = tmp_path / "out"
    out.mkdir()
    assert run_call(limit, n, "write", out / "reads.pod5") == "written"
    assert sorted(p.name for p in out.iterdir()) == ["reads.pod5"]  # no temporary file left
    ids, signals = child.written_reads()
    reader = marrowfin.Reader(out / "reads.pod5")
    got = {str(read_id): signal for read_id, signal in reader.get_signals(reader.reads())}
    assert list(got) == ids
    for read_id, signal in zip(ids, signals):
        np.testing.assert_array_equal(got[read_id], signal)


@pytest.fixture(scope="module")
def big_bam(tmp_path_factory):
    d = tmp_path_factory.mktemp("limit_bam")
    # Several scan batches and many BGZF blocks.
    records = [bb.anchorable(name=str(uuid.UUID(int=i + 1)), mapq=i % 61) for i in range(20000)]
    return bb.write_bam(d / "many.bam", records), bb.write_fasta(d / "ref.fa")


# Around the room the worker pool leaves for the BGZF decompression threads
# (half the pool and one reading ahead for them): none, some, all but the
# last, all.
def bam_limits():
    cpus = usable_cpus()
    return sorted({1, 3, cpus + 1, cpus + 3, cpus + 5, cpus + 8})


@pytest.mark.parametrize("n", bam_limits())
def test_bam_scan(limit, big_bam, n):
    bam, fasta = big_bam
    expected = child.anchored(str(bam), str(fasta), bb.MOTIF_OFFSET)
    assert run_call(limit, n, "anchored", bam, fasta, bb.MOTIF_OFFSET) == expected


@pytest.fixture(scope="module")
def sidecar_folder(tmp_path_factory):
    """A folder of two POD5 files, each with its own sidecar (labels, scores,
    a design) and the folder's collection sidecar beside it (more labels)."""
    from tools.fixtures import sidecar_builder as sb

    run = tmp_path_factory.mktemp("sidecars") / "run"
    run.mkdir()
    rng = np.random.default_rng(5)
    paths = []
    for k in range(2):
        reads = [ReadSpec(signal=rng.integers(-2000, 2000, size=int(rng.integers(20, 300)))) for _ in range(1500)]
        path = build_pod5(run / f"part{k}.pod5", reads, signal_batch_size=50).path
        ids = [entry[0] for entry in sb.index_of(path)]
        sb.write_per_file(path, labels={"bc": {i: f"bc{j % 3}" for j, i in enumerate(ids)}},
                          scores={"q": {i: j / 4 for j, i in enumerate(ids)}},
                          design={"key_columns": ["bc"], "value_columns": ["x"], "rows": [["bc0", "1"]]})
        paths.append(path)
    all_ids = [entry[0] for path in paths for entry in sb.index_of(path)]
    sb.write_collection(run, paths, labels={"coll": {i: f"c{j % 5}" for j, i in enumerate(all_ids)}})
    return run


def copy_of(folder, tmp_path):
    """The folder and its collection sidecar, copied into `tmp_path`."""
    shutil.copytree(folder, tmp_path / folder.name)
    shutil.copy(str(folder) + ".p5s", tmp_path)
    return tmp_path / folder.name


# Every read of a sidecar (and of the POD5 tables) is made on the calling
# thread, so none fails for want of a thread: with one thread allowed, and
# after a build_index whose parallel scan may have taken all the room.
# A file with a sidecar of its own (labels, scores, a design kept by the
# rebuild), and one with none yet (its labels come from the collection).
@pytest.mark.parametrize("n", range(1, usable_cpus() + 3))
@pytest.mark.parametrize("own_sidecar", [True, False])
def test_sidecar_lookups_after_build_index(limit, sidecar_folder, tmp_path, n, own_sidecar):
    mine, theirs = copy_of(sidecar_folder, tmp_path / "limited"), copy_of(sidecar_folder, tmp_path / "free")
    if not own_sidecar:
        for folder in (mine, theirs):
            (folder / "part1.pod5.p5s").unlink()
    expected = child.sidecar_lookups(theirs / "part1.pod5", "build_index")
    assert run_call(limit, n, "sidecar_lookups", mine / "part1.pod5", "build_index") == expected


@pytest.mark.parametrize("n", [1, 2, 3])
def test_prebuilt_sidecar_lookups_after_a_parallel_call(limit, sidecar_folder, n):
    pod5 = sidecar_folder / "part0.pod5"
    assert run_call(limit, n, "sidecar_lookups", pod5, "parallel") == child.sidecar_lookups(pod5, "parallel")


@pytest.mark.parametrize("n", sorted({1, 3, usable_cpus() + 2}))
def test_dataset_over_the_folder(limit, sidecar_folder, n):
    assert run_call(limit, n, "dataset", sidecar_folder) == child.dataset(sidecar_folder)


# The first parallel call while another thread of the program keeps taking
# and giving back room for threads: the pool's starts may be refused at any
# moment. Several runs at once (each as a user of its own) per case, since a
# run that loses the race is one of a few.
RACE_RUNS = 8


# Around the room the pool wants beside the program's threads.
def race_limits():
    return [6, usable_cpus() + 2, usable_cpus() + 3]


@pytest.mark.parametrize("n", race_limits())
def test_get_signals_while_threads_come_and_go(limit, many_reads, n):
    runs = limit.run_at_once(n, [call_argv("churn", "signals", many_reads)] * RACE_RUNS, same_user=False)
    expected = child.signals(many_reads)
    for done in runs:
        assert clean_digest(done) == expected


@pytest.mark.parametrize("n", race_limits()[1:])
def test_writer_while_threads_come_and_go(limit, tmp_path, n):
    outs = [tmp_path / f"out{k}" for k in range(RACE_RUNS)]
    for out in outs:
        out.mkdir()
    runs = limit.run_at_once(n, [call_argv("churn", "write", out / "reads.pod5") for out in outs], same_user=False)
    ids, signals = child.written_reads()
    for out, done in zip(outs, runs):
        assert clean_digest(done) == "written"
        assert sorted(p.name for p in out.iterdir()) == ["reads.pod5"]  # no temporary file left
        reader = marrowfin.Reader(out / "reads.pod5")
        got = dict(reader.get_signals(reader.reads()))
        assert [str(i) for i in got] == ids
        for signal, want in zip(got.values(), signals):
            np.testing.assert_array_equal(signal, want)


# Processes of one user making their first parallel call at the same moment
# (a job array, a pool of spawned workers) take room from each other.
@pytest.mark.parametrize("n,processes", [(16, 4), (12, 3), (30, 6)])
def test_processes_of_one_user_at_once(limit, many_reads, n, processes):
    if limit.way != "nproc":
        pytest.skip("only the kernel's limit is shared among processes")
    expected = child.signals(many_reads)
    for _ in range(2):
        runs = limit.run_at_once(n, [call_argv("signals", many_reads)] * processes, same_user=True)
        for done in runs:
            assert clean_digest(done) == expected


# Where the pool meets the limit it leaves room for two threads of the
# program's own.
@pytest.mark.parametrize("above_cpus", [None, 1, 2])
def test_room_is_left_for_two_threads_of_the_program(limit, many_reads, above_cpus):
    n = 4 if above_cpus is None else usable_cpus() + above_cpus
    assert run_call(limit, n, "room_after", many_reads) == "two started"


@pytest.fixture(scope="module")
def room_taker(tmp_path_factory):
    return shared_library(tmp_path_factory, "room_taker.c", "-lpthread")


# Scans of a program whose other thread keeps starting short threads: each
# scan's decompression threads start into whatever room that thread leaves,
# or not at all. Room for the pool and some decompression threads, and many
# scans, so that a start refused between a count of the room and the start
# itself would be met.
def test_bam_scans_while_another_thread_takes_the_room(limit, room_taker, big_bam):
    n = usable_cpus() + 6
    bam, fasta = big_bam
    expected = child.anchored(str(bam), str(fasta), bb.MOTIF_OFFSET)
    got = run_call(limit, n, "anchored_while_room_is_taken", room_taker, bam, fasta, bb.MOTIF_OFFSET, 120)
    assert got == expected


# Processes of one user scanning at the same moment under one limit (a job
# array, a pool of worker processes): the room each one counts, another may
# take. Only the kernel's limit counts the threads of several processes.
def test_bam_scans_of_processes_of_one_user_at_once(limit, big_bam):
    if limit.way != "nproc":
        pytest.skip("the preloaded limit counts the threads of one process")
    bam, fasta = big_bam
    expected = child.anchored(str(bam), str(fasta), bb.MOTIF_OFFSET)
    argv, env = limit.command(3 * usable_cpus(), [sys.executable, str(CHILD), "anchored_together", str(bam),
                                                  str(fasta), str(bb.MOTIF_OFFSET), "10"])
    procs = []
    try:
        # One after another to their first scan, which brings up each one's
        # worker pool; then all at once.
        for _ in range(4):
            procs.append(subprocess.Popen(argv, env=env, cwd=ROOT, text=True, stdin=subprocess.PIPE,
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE))
            assert procs[-1].stdout.readline() == "ready\n", procs[-1].communicate(timeout=TIMEOUT)[1]
        for p in procs:
            p.stdin.write("go\n")
            p.stdin.flush()
        for p in procs:
            try:
                out, err = p.communicate(timeout=TIMEOUT)
            except subprocess.TimeoutExpired:
                pytest.fail(f"a scan with {len(procs)} processes under one limit did not end within {TIMEOUT} s")
            assert ended_cleanly(p.returncode, out, err) == expected
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
            p.wait()
