"""Reference values for the refinement tests, from independent Python models
and numpy/scipy: a ChaCha12 + PCG32 reservoir sampler, the dwell penalty
table through libm's logf (ctypes), and the quantile and fit references.

Writes `refine_references.txt`: one record per line, a name and its numbers.
"""

from __future__ import annotations

import ctypes
import ctypes.util
from pathlib import Path

import numpy as np

MASK32 = 0xFFFFFFFF
MASK64 = 0xFFFFFFFFFFFFFFFF


def rotl(v, c):
    return ((v << c) | (v >> (32 - c))) & MASK32


def chacha_block(key, counter, rounds):
    state = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574, *key,
             counter & MASK32, counter >> 32, 0, 0]
    x = list(state)

    def qr(a, b, c, d):
        x[a] = (x[a] + x[b]) & MASK32; x[d] = rotl(x[d] ^ x[a], 16)
        x[c] = (x[c] + x[d]) & MASK32; x[b] = rotl(x[b] ^ x[c], 12)
        x[a] = (x[a] + x[b]) & MASK32; x[d] = rotl(x[d] ^ x[a], 8)
        x[c] = (x[c] + x[d]) & MASK32; x[b] = rotl(x[b] ^ x[c], 7)

    for _ in range(rounds // 2):
        qr(0, 4, 8, 12); qr(1, 5, 9, 13); qr(2, 6, 10, 14); qr(3, 7, 11, 15)
        qr(0, 5, 10, 15); qr(1, 6, 11, 12); qr(2, 7, 8, 13); qr(3, 4, 9, 14)
    return [(a + b) & MASK32 for a, b in zip(x, state)]


def pcg32_key(seed):
    key, state = [], seed
    for _ in range(8):
        state = (state * 6364136223846793005 + 11634580027462260723) & MASK64
        xorshifted = (((state >> 18) ^ state) >> 27) & MASK32
        rot = state >> 59
        key.append(((xorshifted >> rot) | (xorshifted << ((32 - rot) & 31))) & MASK32)
    return key


def words(seed):
    key, counter = pcg32_key(seed), 0
    while True:
        yield from chacha_block(key, counter, 12)
        counter += 1


def reservoir(seed, n, count):
    w = words(seed)
    res = list(range(count))
    for i in range(count, n):
        k = i + 1
        prod = k * next(w)
        r, low = prod >> 32, prod & MASK32
        if low > (1 << 32) - k:
            extra = (k * next(w)) >> 32
            r += (low + extra) >> 32
        if r < count:
            res[r] = i
    return res


def penalty_table(target, weight):
    libm = ctypes.CDLL(ctypes.util.find_library("m"))
    libm.logf.restype = ctypes.c_float
    libm.logf.argtypes = [ctypes.c_float]
    f = np.float32
    t, w = f(target), f(weight)
    out = []
    for i in range(256):
        x = f(i)
        if t > x:
            out.append((w * (t - x)) * (t - x))
        else:
            out.append(f(libm.logf(float(x / t + f(1)))) * w)
    return out


def fmt(values):
    return " ".join(repr(float(v)) for v in values)


def lines():
    from scipy import stats

    out = []
    for seed, n, count in [(42, 1000, 200), (0, 50, 7), (MASK64, 300, 20), (7, 201, 200)]:
        out.append(f"reservoir {seed} {n} {count} " + " ".join(map(str, reservoir(seed, n, count))))
    for target, weight in [(9.5, 0.5), (12.0, 1.0), (3.3, 0.25), (1.0, 0.5)]:
        out.append(f"penalty {target!r} {weight!r} " + fmt(penalty_table(target, weight)))
    rng = np.random.default_rng(18)
    for n in (1, 2, 7, 100):
        data = rng.normal(0, 3, n).astype(np.float32)
        qs = np.array([0, 0.05, 0.25, 0.5, 0.77, 1], dtype=np.float32)
        ref = np.quantile(data.astype(np.float64), qs.astype(np.float64), method="linear")
        out += [f"quantile_data {fmt(data)}", f"quantile_qs {fmt(qs)}", f"quantile_expect {fmt(ref)}"]
    for n in (5, 40, 150):
        x = rng.normal(0, 2, n).astype(np.float32)
        t = np.sort(rng.uniform(0, 5000, n)).astype(np.float32)
        y = (0.8 + 1.7 * x + 2e-4 * t + rng.normal(0, 0.3, n)).astype(np.float32)
        slope, intercept = np.polyfit(x.astype(np.float64), y.astype(np.float64), 1)
        ts = stats.theilslopes(y.astype(np.float64), x.astype(np.float64), method="joint")
        design = np.column_stack([np.ones(n), x.astype(np.float64), t.astype(np.float64)])
        coef = np.linalg.lstsq(design, y.astype(np.float64), rcond=None)[0]
        out += [f"fit_x {fmt(x)}", f"fit_t {fmt(t)}", f"fit_y {fmt(y)}",
                f"fit_polyfit {fmt([slope, intercept])}", f"fit_theilsen {fmt([ts.slope, ts.intercept])}",
                f"fit_lstsq {fmt(coef)}"]
    return out


def write(out_dir: Path) -> None:
    (out_dir / "refine_references.txt").write_text("\n".join(lines()) + "\n")


if __name__ == "__main__":
    import sys

    write(Path(sys.argv[1]))
