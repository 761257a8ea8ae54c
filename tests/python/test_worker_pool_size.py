"""The worker pool has one thread per CPU the process may keep busy.

Those are the CPUs of its affinity (as `taskset` or a batch scheduler's
cpuset narrows it), fewer when a CPU quota of its cgroup allows less; a
larger MARROWFIN_NUM_THREADS is capped there, and nothing is printed about
it. Each case runs a child process that makes its first parallel call and
then counts its threads: the calling thread and the pool's workers (Arrow's
allocator has a thread of its own, named, which is left out).
"""
import contextlib
import os
import shutil
import subprocess
import sys
import textwrap
import uuid
from pathlib import Path

import numpy as np
import pytest

import marrowfin
from tools.fixtures.pod5_builder import ReadSpec, build_pod5

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(HERE))
import thread_limit_child as child  # noqa: E402

CHILD = textwrap.dedent('''
    import os, sys
    cpus, pod5 = sys.argv[1], sys.argv[2]
    if cpus != "all":
        os.sched_setaffinity(0, [int(c) for c in cpus.split(",")])
    import thread_limit_child as child
    digest = child.signals(pod5)
    names = []
    for task in os.listdir("/proc/self/task"):
        with open(f"/proc/self/task/{task}/comm") as comm:
            names.append(comm.read().strip())
    print(digest, sum(name != "jemalloc_bg_thd" for name in names))
''')


@pytest.fixture(scope="module")
def pod5(tmp_path_factory):
    rng = np.random.default_rng(4)
    reads = [ReadSpec(signal=rng.integers(-2000, 2000, size=int(rng.integers(20, 600)))) for _ in range(2000)]
    return build_pod5(tmp_path_factory.mktemp("pool") / "reads.pod5", reads, signal_batch_size=50).path


def run_child(pod5, cpus="all", threads=None, prefix=()):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(Path(marrowfin.__file__).parent), str(HERE), str(ROOT),
                                         env.get("PYTHONPATH", "")])
    env["OPENBLAS_NUM_THREADS"] = "1"
    env.pop("MARROWFIN_NUM_THREADS", None)
    if threads is not None:
        env["MARROWFIN_NUM_THREADS"] = str(threads)
    done = subprocess.run([*prefix, sys.executable, "-c", CHILD, cpus, str(pod5)], capture_output=True, text=True,
                          env=env, cwd=ROOT, timeout=180)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""  # nothing printed about threads asked for beyond the CPUs
    digest, pool_threads = done.stdout.split()
    assert digest == child.signals(pod5)
    return int(pool_threads)


def first_cpus(k):
    usable = sorted(os.sched_getaffinity(0))
    if len(usable) < k:
        pytest.skip(f"needs {k} usable CPUs")
    return usable[:k]


@pytest.mark.parametrize("k", [1, 2])
@pytest.mark.parametrize("threads", [None, 64])
def test_the_pool_fits_the_affinity(pod5, k, threads):
    cpus = ",".join(map(str, first_cpus(k)))
    assert run_child(pod5, cpus, threads) == k


@pytest.mark.parametrize("threads", [None, 1, 2, 3, 10_000 // 3])
def test_a_pool_size_up_to_the_cpus_is_kept(pod5, threads):
    usable = len(os.sched_getaffinity(0))
    expected = usable if threads is None else min(threads, usable)
    assert run_child(pod5, "all", threads) == expected


@pytest.mark.parametrize("threads", ["+1", " 1", "1 ", "1\n", ""])
def test_a_pool_size_of_anything_but_digits_counts_as_unset(pod5, threads):
    usable = len(os.sched_getaffinity(0))
    if usable < 2:
        pytest.skip("needs 2 usable CPUs to tell a pool of 1 from the default")
    assert run_child(pod5, "all", threads) == usable


def cpu_quota_cgroup(prefix="marrowfin-test-"):
    """A new cgroup with a CPU quota to write, and how to set it, or a skip."""
    if os.geteuid() != 0:
        pytest.skip("making a cgroup needs root")
    name = f"{prefix}{uuid.uuid4().hex[:12]}"
    v1 = Path("/sys/fs/cgroup/cpu")
    if (v1 / "cpu.cfs_quota_us").exists():
        return v1 / name, lambda d, quota, period: ((d / "cpu.cfs_period_us").write_text(str(period)),
                                                     (d / "cpu.cfs_quota_us").write_text(str(quota)))
    v2 = Path("/sys/fs/cgroup")
    controllers = v2 / "cgroup.subtree_control"
    if controllers.exists() and "cpu" in controllers.read_text().split():
        return v2 / name, lambda d, quota, period: (d / "cpu.max").write_text(f"{quota} {period}")
    pytest.skip("no writable cgroup hierarchy with the cpu controller")


@contextlib.contextmanager
def quota_cgroup(quota, period, cpus, prefix="marrowfin-test-"):
    """A new cgroup whose quota allows `cpus` CPUs, fewer than the process
    may use, removed afterwards."""
    if len(os.sched_getaffinity(0)) <= cpus:
        pytest.skip(f"needs more than {cpus} usable CPUs")
    group, set_quota = cpu_quota_cgroup(prefix)
    try:
        group.mkdir()
    except OSError as e:
        pytest.skip(f"cannot make a cgroup: {e}")
    try:
        set_quota(group, quota, period)
        yield group
    finally:
        group.rmdir()


def joined(group):
    """A command prefix that runs the command in `group`."""
    return ["sh", "-c", f'echo $$ > "{group}/cgroup.procs" && exec "$@"', "sh"]


@pytest.mark.parametrize("quota, period, cpus", [(150_000, 100_000, 2), (100_000, 100_000, 1), (50_000, 100_000, 1)])
def test_the_pool_fits_a_cpu_quota(pod5, quota, period, cpus):
    with quota_cgroup(quota, period, cpus) as group:
        assert run_child(pod5, "all", prefix=joined(group)) == cpus


# A cgroup whose name starts with two dots is a cgroup like any other.
def test_a_quota_on_a_cgroup_named_with_leading_dots_counts(pod5):
    with quota_cgroup(100_000, 100_000, 1, "..marrowfin-test-") as group:
        assert run_child(pod5, "all", prefix=joined(group)) == 1


# Another cgroup's quota, bound elsewhere (as a container runtime may bind a
# container's cgroup into the host's tree), does not limit this process: the
# child runs in a mount namespace of its own where that bind is made.
def test_a_quota_of_another_cgroup_bound_elsewhere_is_passed_over(pod5, tmp_path):
    if not shutil.which("unshare") or not shutil.which("mount"):
        pytest.skip("binding a cgroup needs unshare and mount")
    with quota_cgroup(100_000, 100_000, 1) as group:
        target = tmp_path / "bound"
        target.mkdir()
        bound = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                 f'mount --bind "{group}" "{target}" && exec "$@"', "sh"]
        probe = subprocess.run([*bound, "grep", "-q", f" {target} ", "/proc/self/mountinfo"], capture_output=True)
        if probe.returncode != 0:
            pytest.skip(f"cannot bind a cgroup in a mount namespace: {probe.stderr.decode().strip()}")
        assert run_child(pod5, "all", prefix=bound) == len(os.sched_getaffinity(0))
