"""refine_signal_map on a 10,000-base read: the default DP back end against
MARROWFIN_DP_BACKEND=scalar, each in its own process (the back end is chosen
once per process). Target: default >= 1.3x scalar, identical results."""
import os
import subprocess
import sys

# A 10,000-base read: `signal`, `start` (the borders, off by up to 3) and `levels`.
INPUTS = r"""
import numpy as np
rng = np.random.default_rng(10)
n = 10_000
levels = rng.normal(0, 1, n).astype(np.float32)
dwells = 1 + rng.poisson(9, n)
truth = np.concatenate([[0], np.cumsum(dwells)])
signal = (np.repeat(levels, dwells) + rng.normal(0, 0.2, truth[-1])).astype(np.float32)
start = truth.copy()
start[1:-1] += rng.integers(-3, 4, n - 1)
start = np.maximum.accumulate(start)
"""

CHILD = INPUTS + r"""
import sys, time
import marrowfin

best = float("inf")
for _ in range(5):
    t = time.perf_counter()
    out = marrowfin.refine_signal_map(signal, start, levels, seed=1)
    best = min(best, time.perf_counter() - t)
print(best)
print(hash((tuple(out[0].tolist()), out[1:])))
"""


def run(backend):
    env = dict(os.environ)
    env.pop("MARROWFIN_DP_BACKEND", None)
    if backend:
        env["MARROWFIN_DP_BACKEND"] = backend
    out = subprocess.run([sys.executable, "-c", CHILD], env=env, check=True, capture_output=True, text=True).stdout
    seconds, digest = out.split()
    return float(seconds), digest


def main():
    scalar, scalar_digest = run("scalar")
    default, default_digest = run(None)
    print(f"refine_signal_map, 10,000 bases: scalar back end {scalar * 1e3:.1f} ms, default {default * 1e3:.1f} ms")
    print(f"  default / scalar speed: {scalar / default:.2f}x (target >= 1.3), results "
          f"{'identical' if scalar_digest == default_digest else 'DIFFER'}")


if __name__ == "__main__":
    main()
