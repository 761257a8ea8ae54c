"""Forked processes: children work beside a busy worker pool, and a Writer
inherited from the parent is refused in the child.

Every case runs in a subprocess of its own, so forking never copies the test
runner, and every wait is bounded: a child that hangs is killed and fails
the case instead of stalling the run.
"""
import os
import subprocess
import sys
import textwrap
import uuid
from pathlib import Path

import numpy as np
import pytest

import marrowfin
from tools.fixtures import bam_builder as bb
from tools.fixtures.pod5_builder import ReadSpec, build_pod5

ROOT = Path(__file__).resolve().parents[2]

# Shared by the scripts: forking a child that reports by its exit status, and
# reaping children with a deadline.
PREAMBLE = textwrap.dedent('''
    import os, sys, threading, time, traceback
    import numpy as np
    import marrowfin

    def in_child(work):
        """Forks; the child runs `work` and exits 0 if it returned, 1 if it raised."""
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                work()
                code = 0
            except BaseException:
                traceback.print_exc()
            finally:
                sys.stdout.flush()
                sys.stderr.flush()
                os._exit(code)
        return pid

    def reap(pids, timeout):
        """Exit codes in order; a child still running at the deadline is killed: 'hung'."""
        deadline = time.monotonic() + timeout
        codes = []
        for pid in pids:
            while True:
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    codes.append(os.waitstatus_to_exitcode(status))
                    break
                if time.monotonic() > deadline:
                    os.kill(pid, 9)
                    os.waitpid(pid, 0)
                    codes.append("hung")
                    break
                time.sleep(0.005)
        return codes

    class Busy:
        """Calls `call` over and over in a thread until stopped: the pool is mid-work at any fork."""
        def __init__(self, call):
            self.call, self.calls, self.error = call, 0, None
            self.stop = threading.Event()
            self.thread = threading.Thread(target=self.run, daemon=True)
            self.thread.start()
        def run(self):
            try:
                while not self.stop.is_set():
                    self.call()
                    self.calls += 1
            except BaseException as e:
                self.error = e
        def end(self):
            self.stop.set()
            self.thread.join(30)
            assert not self.thread.is_alive() and self.error is None and self.calls > 0, (self.calls, self.error)

    def threads_in_process():
        return len(os.listdir("/proc/self/task"))
''')


def run_script(body, *args, timeout=60):
    """Runs PREAMBLE + body in a fresh interpreter, which must succeed; returns the finished process."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(ROOT), str(Path(marrowfin.__file__).parent),
                                         env.get("PYTHONPATH", "")])
    done = subprocess.run([sys.executable, "-c", PREAMBLE + textwrap.dedent(body), *map(str, args)],
                          capture_output=True, text=True, timeout=timeout, env=env, cwd=ROOT)
    assert done.returncode == 0, done.stdout + done.stderr
    return done


def signal_reads(n, seed):
    rng = np.random.default_rng(seed)
    return [ReadSpec(signal=rng.integers(-2000, 2000, size=int(rng.integers(5000, 20000)))) for _ in range(n)]


def make_signal_files(tmp_path):
    """Two POD5 files in one directory and the expected samples of every read."""
    d = tmp_path / "pod5"
    d.mkdir()
    a = build_pod5(d / "a.pod5", signal_reads(120, 1), signal_batch_size=7, read_batch_size=25)
    b = build_pod5(d / "b.pod5", signal_reads(80, 2), signal_batch_size=5, read_batch_size=30)
    expected = tmp_path / "expected.npz"
    np.savez(expected, **{r.read_id: r.signal for r in a.reads + b.reads})
    return a.path, d, expected


@pytest.fixture
def signal_files(tmp_path):
    return make_signal_files(tmp_path)


# Each case defines `busy_call` (run over and over in a parent thread) and
# `child_work` (run in each child, raising on a wrong answer). A child also
# uses the parent's own objects, which the busy thread is using at the fork.
CASES = {
    "reader": '''
        path, _, expected_path = sys.argv[1:4]
        expected = dict(np.load(expected_path))
        parent = marrowfin.Reader(path)
        parent_reads = parent.reads()
        def busy_call():
            parent.get_signals(parent_reads)
            parent.reads()
        def check(pairs, count):
            assert len(pairs) == count
            for rid, samples in pairs:
                np.testing.assert_array_equal(samples, expected[rid])
        def child_work():
            own = marrowfin.Reader(path)
            check(own.get_signals(own.reads()), 120)
            check(parent.get_signals(parent.reads()), 120)
    ''',
    "dataset": '''
        _, directory, expected_path = sys.argv[1:4]
        expected = dict(np.load(expected_path))
        parent = marrowfin.DatasetReader(directory)
        parent_reads = parent.reads()
        def busy_call():
            parent.get_signals(parent_reads)
            parent.reads()
        def check(pairs):
            assert len(pairs) == 200
            for rid, samples in pairs:
                np.testing.assert_array_equal(samples, expected[rid])
        def child_work():
            own = marrowfin.DatasetReader(directory)
            check(own.get_signals(own.reads()))
            check(parent.get_signals(parent.reads()))
    ''',
    "anchored": '''
        bam, fasta, pod5_dir = sys.argv[1:4]
        def make():
            ar = marrowfin.AnchoredReads(bam, fasta, [-2, 0, 3], 0, 3, orientation="time")
            ar.index_pod5([pod5_dir])
            return ar
        parent = make()
        ids = parent.read_ids
        want = parent.extract(ids, 100, 90)
        assert len(want["read_id"]) == len(ids) > 0
        def busy_call():
            parent.extract(ids, 100, 90)
        def same(got):
            assert got["read_id"] == want["read_id"]
            for key in ("X", "F", "junction_sig", "common_start_sig"):
                np.testing.assert_array_equal(got[key], want[key])
        def child_work():
            same(make().extract(ids, 100, 90))
            same(parent.extract(ids, 100, 90))
    ''',
}

FORK_BESIDE_BUSY_POOL = '''
    busy = Busy(busy_call)
    time.sleep(0.05)
    def child():
        child_work()
        # The child's work ran on its only thread: no pool was made there.
        assert threads_in_process() == 1, threads_in_process()
    pids = []
    for i in range(20):
        pids.append(in_child(child))
        time.sleep(0.002 * (i % 5))
    codes = reap(pids, timeout=30)
    busy.end()
    print(codes)
    assert codes == [0] * 20, codes
'''


def make_anchored_inputs(tmp_path):
    """A BAM of anchorable reads, its reference and a directory of POD5 files with their signal."""
    ids = sorted(str(uuid.uuid4()) for _ in range(40))
    bam = bb.write_bam(tmp_path / "reads.bam", [bb.anchorable(name=i) for i in ids])
    fasta = bb.write_fasta(tmp_path / "ref.fa")
    rng = np.random.default_rng(3)
    ns = 10 + 5 * len(bb.REFERENCE)
    d = tmp_path / "pod5"
    d.mkdir()
    build_pod5(d / "a.pod5", [ReadSpec(read_id=i, signal=rng.integers(-2000, 2000, size=ns)) for i in ids[:25]],
               signal_batch_size=3)
    build_pod5(d / "b.pod5", [ReadSpec(read_id=i, signal=rng.integers(-2000, 2000, size=ns)) for i in ids[25:]])
    return bam, fasta, d


# Forking beside threads that are allocating is what these tests are about.
BESIDE_RUNNING_THREADS = pytest.mark.sanitizer_cannot(
    "a child forked while other threads allocate can inherit the sanitizer's allocator lock held, and hang")


@BESIDE_RUNNING_THREADS
@pytest.mark.parametrize("case", sorted(CASES))
def test_children_forked_beside_a_busy_pool_finish_with_correct_results(case, tmp_path):
    args = make_anchored_inputs(tmp_path) if case == "anchored" else make_signal_files(tmp_path)
    run_script(textwrap.dedent(CASES[case]) + textwrap.dedent(FORK_BESIDE_BUSY_POOL), *args)


# A sidecar replaced at every turn of the busy thread: every lookup takes a
# fresh view of it, so views are being swapped at the forks. A child that
# loads a sidecar starts threads beside its own (it did so before views were
# swapped too), so their number is not checked here.
SIDECAR_REPLACED = '''
        path, directory, expected_path = sys.argv[1:4]
        expected = dict(np.load(expected_path))
        marrowfin.Reader(path).build_index()
        sidecar = path + ".p5s"
        with open(sidecar, "rb") as f:
            written = f.read()
        parent = marrowfin.Reader(path)
        dataset = marrowfin.DatasetReader(directory)
        ids = parent.read_ids()[:30]
        def busy_call():
            with open(sidecar + ".incoming", "wb") as f:
                f.write(written)
            os.replace(sidecar + ".incoming", sidecar)
            parent.reads(selection=ids)
            dataset.reads(selection=ids)
        def child_work():
            for reader in (parent, dataset, marrowfin.DatasetReader(directory)):
                found = reader.reads(selection=ids)
                assert sorted(r.read_id for r in found) == sorted(ids)
                for rid, samples in reader.get_signals(found):
                    np.testing.assert_array_equal(samples, expected[rid])
    '''


@BESIDE_RUNNING_THREADS
def test_children_forked_while_a_sidecar_is_replaced_find_their_reads(signal_files):
    run_script(textwrap.dedent(SIDECAR_REPLACED) + textwrap.dedent('''
        busy = Busy(busy_call)
        time.sleep(0.05)
        pids = []
        for i in range(20):
            pids.append(in_child(child_work))
            time.sleep(0.002 * (i % 5))
        codes = reap(pids, timeout=30)
        busy.end()
        assert codes == [0] * 20, codes
    '''), *signal_files)


@BESIDE_RUNNING_THREADS
def test_multiprocessing_fork_pool_workers_read(signal_files):
    path, _, expected = signal_files
    run_script('''
        import multiprocessing
        path, expected_path = sys.argv[1:3]
        expected = dict(np.load(expected_path))
        parent = marrowfin.Reader(path)
        ids = parent.read_ids()

        def signals_of(chunk):
            reader = marrowfin.Reader(path)
            return [(rid, int(s.astype(np.int64).sum()), len(s))
                    for rid, s in reader.get_signals(reader.reads(selection=chunk))]

        busy = Busy(lambda: parent.get_signals(parent.reads()))
        chunks = [ids[i:i + 6] for i in range(0, len(ids), 6)]
        # A fresh worker for every chunk: 20 forks while the pool is busy.
        with multiprocessing.get_context("fork").Pool(4, maxtasksperchild=1) as pool:
            got = pool.map_async(signals_of, chunks, chunksize=1).get(timeout=30)
        busy.end()
        flat = [x for part in got for x in part]
        assert sorted(rid for rid, _, _ in flat) == sorted(ids)
        for rid, total, n in flat:
            assert (total, n) == (int(expected[rid].astype(np.int64).sum()), len(expected[rid]))
    ''', path, expected)


def test_inherited_writer_is_refused_in_the_child_and_left_to_the_parent(tmp_path):
    out = tmp_path / "out.pod5"
    done = run_script('''
        import glob, warnings
        import pyarrow
        warnings.simplefilter("always")  # a ResourceWarning would show on stderr
        out = sys.argv[1]
        rng = np.random.default_rng(7)
        signals = [rng.integers(-2000, 2000, size=3000).astype(np.int16) for _ in range(60)]
        ids = [f"{i:08x}-0000-4000-8000-000000000000" for i in range(60)]
        w = marrowfin.Writer(out, signal_batch_size=4, read_batch_size=8)
        run = w.add_run_info(marrowfin.create_run_info("acq"))

        def add(i, writer=w, run=run):
            writer.add_read(ids[i], i, 0, 1, 1, "p", 0.0, 1.0, 0.0, "unknown", False, run, 0, signals[i])

        for i in range(30):  # batches already handed to the writer's output thread
            add(i)
        owner = os.getpid()
        message = f"this Writer belongs to process {owner}; a forked child cannot use it"
        temporary = glob.glob(os.path.join(os.path.dirname(out), ".marfin-tmp-*.partial"))
        assert len(temporary) == 1

        pid = os.fork()
        if pid == 0:
            # Every use is refused, and at exit the inherited writer is
            # collected without waiting, writing, committing or removing.
            status = 0
            for call in (lambda: add(30), lambda: w.add_reads([], []), w.close, w.abort, w.__enter__,
                         lambda: w.__exit__(None, None, None), lambda: w.add_run_info(None)):
                try:
                    call()
                    status = 3
                except marrowfin.Pod5Error as e:
                    if str(e) != message:
                        print("wrong message:", e, file=sys.stderr)
                        status = 4
            # A writer of the child's own works as anywhere, allocating
            # nothing from Arrow's default pool, whose locks the parent's
            # output thread may hold.
            arrow_pool = pyarrow.default_memory_pool()
            allocated = arrow_pool.total_bytes_allocated()
            mine = os.path.join(os.path.dirname(out), "child.pod5")
            with marrowfin.Writer(mine, signal_batch_size=2) as own:
                for i in range(5):
                    add(i, own, own.add_run_info(marrowfin.create_run_info("child")))
            if arrow_pool.total_bytes_allocated() != allocated:
                status = 5
            with marrowfin.Reader(mine) as r:
                if len(r.reads()) != 5:
                    status = 6
            sys.exit(status)
        code = reap([pid], timeout=20)[0]
        assert code == 0, code
        assert glob.glob(os.path.join(os.path.dirname(out), ".marfin-tmp-*.partial")) == temporary
        assert not os.path.exists(out)

        for i in range(30, 60):
            add(i)
        w.close()
        with marrowfin.Reader(out) as r:
            got = dict(r.get_signals(r.reads()))
        assert sorted(got) == sorted(ids)
        for i, rid in enumerate(ids):
            np.testing.assert_array_equal(got[rid], signals[i])
        print("ok")
    ''', out)
    assert done.stdout.strip() == "ok"
    assert done.stderr == ""


# A Writer call whose argument, as it is converted, forks: the call goes on
# in the child, where it must add nothing, whether or not the parent's output
# thread had started writing batches.
FORK_INSIDE_A_WRITER_CALL = '''
    import glob
    out, method, started = sys.argv[1], sys.argv[2], sys.argv[3] == "started"
    rng = np.random.default_rng(11)
    signals = [rng.integers(-2000, 2000, size=int(rng.integers(1000, 9000))).astype(np.int16) for _ in range(40)]
    ids = [f"{i:08x}-0000-4000-8000-000000000000" for i in range(40)]
    w = marrowfin.Writer(out, signal_batch_size=3, read_batch_size=7)
    run = w.add_run_info(marrowfin.create_run_info("acq"))
    reads = [marrowfin.ReadData(rid, read_number=i, run_info_index=run) for i, rid in enumerate(ids)]
    first = 20 if started else 0
    w.add_reads(reads[:first], signals[:first])  # batches handed to the output thread, or none yet
    message = f"this Writer belongs to process {os.getpid()}; a forked child cannot use it"
    temporary = glob.glob(os.path.join(os.path.dirname(out), ".marfin-tmp-*.partial"))
    forked = []

    def fork():
        """Forks once; the child finds 0 in `forked`."""
        if not forked:
            sys.stdout.flush()
            sys.stderr.flush()
            forked.append(os.fork())

    class ForkingSignals:
        """The signals, forking as the second is converted."""
        def __init__(self, items):
            self.items = items
        def __len__(self):
            return len(self.items)
        def __getitem__(self, i):
            if i == 1:
                fork()
            return self.items[i]

    class ForkingNumber:
        """A read number that forks as it is converted."""
        def __init__(self, value):
            self.value = value
        def __index__(self):
            fork()
            return self.value

    def add_read(i, number):
        w.add_read(ids[i], number, 0, 1, 1, "p", 0.0, 1.0, 0.0, "unknown", False, run, 0, signals[i])

    try:
        if method == "add_reads":
            w.add_reads(reads[first:], ForkingSignals(signals[first:]))
        else:
            add_read(first, ForkingNumber(first))
        outcome = "added"
    except marrowfin.Pod5Error as e:
        outcome = str(e)
    if forked == [0]:
        # The child: refused, with no output thread of its own, and it exits
        # with the inherited writer unclosed.
        if outcome != message or threads_in_process() != 1:
            print("child:", outcome, threads_in_process(), file=sys.stderr)
            sys.exit(1)
        sys.exit(0)
    assert outcome == "added", outcome
    assert reap(forked, timeout=30) == [0]
    assert glob.glob(os.path.join(os.path.dirname(out), ".marfin-tmp-*.partial")) == temporary
    assert not os.path.exists(out)
    if method == "add_read":
        for i in range(first + 1, len(ids)):
            add_read(i, i)
    w.close()
    with marrowfin.Reader(out) as r:
        got = dict(r.get_signals(r.reads()))
        numbers = {rid: read.read_number for rid, read in zip(r.read_ids(), r.reads())}
    assert sorted(got) == ids
    for i, rid in enumerate(ids):
        np.testing.assert_array_equal(got[rid], signals[i])
        assert numbers[rid] == i
    print("ok")
'''


@pytest.mark.parametrize("started", ["started", "not_started"])
@pytest.mark.parametrize("method", ["add_reads", "add_read"])
def test_a_writer_call_that_forks_adds_nothing_in_the_child(tmp_path, method, started):
    done = run_script(FORK_INSIDE_A_WRITER_CALL, tmp_path / "out.pod5", method, started)
    assert done.stdout.strip() == "ok"
    assert done.stderr == ""


# Object claims: a call that holds an object when the process forks.
CLAIMS_PREAMBLE = '''
    bam, fasta, pod5_dir, table = sys.argv[1:5]
    a = marrowfin.AnchoredReads(bam, fasta, [-2, 0, 3], 0, 3, orientation="time")
    a.index_pod5([pod5_dir])
    ids = a.read_ids

    def refused(call):
        try:
            call()
        except RuntimeError as e:
            return str(e)
        return None
'''


def claims_script(body):
    return textwrap.dedent(CLAIMS_PREAMBLE) + textwrap.dedent(body) + 'print("done")\n'


def write_kmer_table(path):
    path.write_text("".join(f"{a}{b}{c}\t{i / 8}\n" for i, (a, b, c) in enumerate(
        (a, b, c) for a in "ACGT" for b in "ACGT" for c in "ACGT")))
    return path


def test_a_child_forked_while_another_thread_extracts_can_change_the_object(tmp_path):
    # The parent's thread holds the object at the fork; no thread of the
    # child ever lets go of that copy of its claim.
    done = run_script(claims_script('''
        holding, go = threading.Event(), threading.Event()

        class Left:
            """extract's `left`, converted while the call holds the object: waits there until told."""
            def __index__(self):
                holding.set()
                go.wait(30)
                return 100

        results = []
        thread = threading.Thread(target=lambda: results.append(a.extract(ids, Left(), 90)))
        thread.start()
        assert holding.wait(30)
        assert refused(lambda: a.index_pod5([pod5_dir])) == "object is in use by another call"

        def child():
            assert a.index_pod5([pod5_dir]) > 0
            assert a.load_kmer_table(table) == 3
            assert a.extract(ids, 100, 90)["read_id"] == ids
            assert threads_in_process() == 1
        code = reap([in_child(child)], timeout=30)[0]
        go.set()
        thread.join(30)
        assert code == 0, code
        assert [r["read_id"] for r in results] == [ids]
        assert a.index_pod5([pod5_dir]) > 0  # the parent's claim ended with its call
    '''), *make_anchored_inputs(tmp_path), write_kmer_table(tmp_path / "levels.txt"))
    assert done.stdout.strip() == "done"


def test_a_call_that_forks_still_holds_the_object_in_the_child(tmp_path):
    # The forking thread's own call goes on in the child: what it holds stays held.
    done = run_script(claims_script('''
        class ForksHere:
            """A path whose conversion, inside index_pod5, forks; the child checks and exits there."""
            def __fspath__(self):
                pid = os.fork()
                if pid == 0:
                    ok = (refused(lambda: a.load_kmer_table(table)) == "object is in use by another call" and
                          refused(lambda: a.extract(ids, 100, 90)) == "object is being changed by another call")
                    os._exit(0 if ok else 1)
                self.code = reap([pid], timeout=30)[0]
                return pod5_dir

        path = ForksHere()
        assert a.index_pod5([path]) > 0
        assert path.code == 0, path.code
        assert a.load_kmer_table(table) == 3
    '''), *make_anchored_inputs(tmp_path), write_kmer_table(tmp_path / "levels.txt"))
    assert done.stdout.strip() == "done"
