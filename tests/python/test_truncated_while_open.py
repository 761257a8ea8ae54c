"""A file cut short while a Reader has it open makes reads fail with OSError
instead of killing the process with SIGBUS."""
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np

from tools.fixtures import pod5_builder as pb

REPO = Path(__file__).resolve().parents[2]


def run(script):
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True,
                         timeout=120, cwd=REPO)
    assert out.returncode == 0, (out.returncode, out.stdout, out.stderr)
    return out.stdout


def test_truncated_in_place_between_open_and_get_signals(tmp_path):
    rng = np.random.default_rng(5)
    reads = [pb.ReadSpec(signal=np.cumsum(rng.integers(-50, 51, size=20_000)).astype(np.int16))
             for _ in range(40)]
    built = pb.build_pod5(tmp_path / "cut.pod5", reads, chunk_size=4000, signal_batch_size=20)
    out = run(f"""
        import os, marrowfin
        path = {str(built.path)!r}
        whole = open(path, "rb").read()
        r = marrowfin.Reader(path)
        records = r.reads()
        ds = marrowfin.DatasetReader(path)
        os.truncate(path, len(whole) // 4)  # another program rewriting it in place
        for name, call in [("get_signals", lambda: r.get_signals(records)),
                           ("dataset", lambda: ds.get_signals(records)),
                           ("get_signal", lambda: r.get_signal(records[0])),
                           ("reads", lambda: r.reads())]:
            try:
                call()
                print(name, "no error")
            except OSError as e:
                print(name, type(e).__name__, e)
        # The new file (rewritten whole) reads correctly through a fresh Reader.
        with open(path, "r+b") as f:
            f.write(whole)
        fresh = marrowfin.Reader(path)
        got = fresh.get_signals(fresh.reads())
        print("fresh", len(got), sum(len(s) for _, s in got))
    """)
    lines = out.splitlines()
    message = f"OSError {built.path} changed size while it was being read"
    assert lines[:4] == [f"{name} {message}" for name in ("get_signals", "dataset", "get_signal", "reads")]
    assert lines[4] == f"fresh 40 {40 * 20_000}"


def test_other_bus_errors_reach_the_previous_handler():
    out = run("""
        import os, signal
        seen = []
        signal.signal(signal.SIGBUS, lambda *a: seen.append("handled"))
        import marrowfin
        from tools.fixtures import pod5_builder as pb
        # Opening a file installs the library's handler over the one above.
        import tempfile
        with tempfile.TemporaryDirectory() as d:
            built = pb.build_pod5(os.path.join(d, "a.pod5"), [pb.ReadSpec(signal=[1, 2, 3])])
            r = marrowfin.Reader(str(built.path))
            os.kill(os.getpid(), signal.SIGBUS)
            print(seen, len(r.get_signal(r.reads()[0])))
    """)
    assert out.splitlines() == ["['handled'] 3"]
