"""A process that replaces itself by exec right after the worker pool's first
use runs the new program.

The pool's threads must all have been started when the first parallel call
returns: a thread still being started when the process execs fails to start,
and that failure must not abort the process. Each case runs chains of
processes in which every generation makes its first parallel call and then
execs the next generation at once. Idle threads in each generation make the
exec take longer to end the process's other threads, which widens the window
in which a thread still being started fails.
"""
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

import marrowfin
from tools.fixtures.pod5_builder import ReadSpec, build_pod5

ROOT = Path(__file__).resolve().parents[2]

GENERATION = textwrap.dedent('''
    import _thread, os, sys, uuid
    import numpy as np
    import marrowfin

    script, call, left, pod5, out_dir = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
    if left == 0:
        print("chain ended")
        sys.exit(0)
    # Started without waiting for each to run, which takes a while on a busy machine.
    idle = _thread.allocate_lock()
    idle.acquire()
    for _ in range(256):
        _thread.start_new_thread(idle.acquire, ())
    if call == "Writer.add_reads":
        writer = marrowfin.Writer(os.path.join(out_dir, f"{uuid.uuid4()}.pod5"))
        run = writer.add_run_info(marrowfin.create_run_info("acq"))
        writer.add_reads([marrowfin.ReadData(str(uuid.uuid4()), run_info_index=run) for _ in range(2)],
                         [np.arange(100, dtype=np.int16)] * 2)
    else:
        reader = marrowfin.Reader(pod5)
        assert len(reader.get_signals(reader.reads()[:2])) == 2
    os.execv(sys.executable, [sys.executable, script, script, call, str(left - 1), pod5, out_dir])
''')

CHAINS = 3
GENERATIONS = 10


@pytest.fixture(scope="module")
def small_pod5(tmp_path_factory):
    rng = np.random.default_rng(7)
    reads = [ReadSpec(signal=rng.integers(-2000, 2000, size=3000)) for _ in range(4)]
    return build_pod5(tmp_path_factory.mktemp("exec") / "in.pod5", reads).path


@pytest.mark.parametrize("call", ["Writer.add_reads", "Reader.get_signals"])
def test_exec_right_after_the_first_parallel_call_runs_the_next_program(small_pod5, tmp_path, call):
    script = tmp_path / "generation.py"
    script.write_text(GENERATION)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(Path(marrowfin.__file__).parent), env.get("PYTHONPATH", "")])
    env["OPENBLAS_NUM_THREADS"] = "1"  # numpy's own threads only slow each generation's start
    chains = [subprocess.Popen([sys.executable, script, script, call, str(GENERATIONS), small_pod5, tmp_path],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env, cwd=ROOT)
              for _ in range(CHAINS)]
    ends = []
    for chain in chains:
        try:
            out, err = chain.communicate(timeout=180)
        except subprocess.TimeoutExpired:
            chain.kill()
            out, err = chain.communicate()
        ends.append((chain.returncode, out, err))
    for returncode, out, err in ends:
        assert "terminate called" not in err, err
        assert (returncode, out) == (0, "chain ended\n"), err
