"""Checks that marrowfin installs into a fresh environment and works outside the checkout.

Builds a wheel of the checkout with pip (reusing the build tree of `make build`, so
nothing is compiled twice), installs it into a new virtual environment, which pulls in
numpy and pyarrow, and opens a POD5 file with it from a directory outside the checkout.
"""
import hashlib
import os
import subprocess
import sys
import tempfile
import textwrap
import time
import uuid
import zipfile
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))

from tools.fixtures import pod5_builder as pb  # noqa: E402

TIMEOUT = 900  # seconds for any one step: a wheel build on a slow machine

# Run in the fresh environment with -I: neither PYTHONPATH, the user's site
# directory nor the current directory can put another marrowfin on the path.
PROBE = textwrap.dedent("""
    import sys, hashlib, pathlib
    from importlib.metadata import version
    import numpy as np
    import marrowfin
    venv, pod5, want_id, want_digest = sys.argv[1:]
    where = pathlib.Path(marrowfin.__file__).resolve()
    assert where.is_relative_to(pathlib.Path(venv).resolve()), f"imported from {where}"
    assert version("marrowfin") == marrowfin.__version__, (version("marrowfin"), marrowfin.__version__)
    with marrowfin.Reader(pod5) as reader:
        read = reader.get_read(want_id)
        signal = reader.get_signal(read)
        assert len(reader) == 1, len(reader)
        assert hashlib.sha256(signal.tobytes()).hexdigest() == want_digest
    print(f"marrowfin {marrowfin.__version__} from {where.parent}: read {len(signal)} samples")
""")


def run(args, **kwargs):
    result = subprocess.run(args, capture_output=True, text=True, timeout=TIMEOUT, **kwargs)
    if result.returncode != 0:
        sys.exit(f"install check failed: {' '.join(map(str, args))}\n{result.stdout}{result.stderr}")
    return result.stdout


def main():
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="marrowfin-install-") as tmp:
        tmp = Path(tmp)
        run([sys.executable, "-m", "pip", "wheel", "-q", "--no-build-isolation", "--no-deps",
             "-C", "build-dir=build", "-w", tmp / "wheel", ROOT], cwd=ROOT)
        wheels = list((tmp / "wheel").glob("marrowfin-*.whl"))
        if len(wheels) != 1:
            sys.exit(f"install check failed: expected one wheel, found {wheels}")
        # The module and its metadata, nothing else: no tests, tools or sources.
        names = zipfile.ZipFile(wheels[0]).namelist()
        stray = [n for n in names if not (n.startswith("marrowfin-") and ".dist-info/" in n)
                 and not (n.startswith("marrowfin.") and n.endswith(".so") and "/" not in n)]
        if stray:
            sys.exit(f"install check failed: the wheel holds more than the module: {stray}")

        venv = tmp / "venv"
        run([sys.executable, "-m", "venv", venv])
        python = venv / "bin" / "python"
        run([python, "-m", "pip", "install", "-q", wheels[0]])

        signal = np.cumsum(np.random.default_rng(7).integers(-20, 21, 5000)).astype(np.int16)
        read_id = str(uuid.uuid4())
        pod5 = tmp / "data" / "reads.pod5"
        pod5.parent.mkdir()
        pb.build_pod5(pod5, [pb.ReadSpec(read_id=read_id, signal=signal)])

        digest = hashlib.sha256(signal.tobytes()).hexdigest()
        env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
        out = run([python, "-I", "-c", PROBE, venv, pod5, read_id, digest], cwd=pod5.parent, env=env)
    print(f"install check: {out.strip()} ({time.monotonic() - started:.0f} s)")


if __name__ == "__main__":
    main()
