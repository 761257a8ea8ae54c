"""Reference values for the refinement tests, from independent Python models
and numpy/scipy: a ChaCha12 + PCG32 reservoir sampler, the dwell penalty
table through libm's logf (ctypes), the penalised DP column fill in float32,
and the quantile and fit references.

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


F32_INF = np.float32(np.inf)


def plain_fill(prev, err, rows, shift):
    """The unpenalised column fill: a new base (diagonal) or the same base
    going on; ties begin a new base; a row no path reaches costs +inf."""
    cost, run = [F32_INF] * rows, [0] * rows
    if rows == 0:
        return cost, run
    cost[0] = prev[shift - 1] + err[0] if shift >= 1 else F32_INF
    run[0] = 0 if shift >= 1 else -1
    diag_last = min(rows - 1, len(prev) - shift)
    for r in range(1, rows):
        h = cost[r - 1] + err[r]
        if r <= diag_last and prev[r + shift - 1] + err[r] <= h:
            cost[r], run[r] = prev[r + shift - 1] + err[r], 0
        else:
            cost[r], run[r] = h, run[r - 1] + 1
    return cost, run


def penalised_fill(prev, samples, level, shift, target, weight):
    """The penalised column fill, written from the rule rather than the code:
    each row takes its cheapest real candidate (a dwell of at most D samples
    with its penalty, or a longer one without), however costly; a row that no
    dwell of at most D samples can reach (its start would lie before the
    previous column) takes the longer dwell; a row that no dwell reaches at a
    finite cost goes on from the row before, and row 0 costs +inf."""
    f = np.float32
    rows, P = len(samples), len(prev)
    err = [(f(level) - s) * (f(level) - s) for s in samples]
    D = int(min(max(np.ceil(f(target)), 4), 256))
    pen = penalty_table(target, weight)
    ucost, urun = plain_fill(prev, err, rows - D, shift) if D < rows else ([], [])
    F = [0.0]
    for e in err:
        F.append(F[-1] + float(e))
    best, dwell = [F32_INF] * rows, [-1] * rows
    for r in range(rows):
        for j in range(min(D, r + 1)):
            u = r - j
            if (shift == 0 and u == 0) or u + shift > P:
                continue
            cand = (f(F[r + 1] - F[u]) + prev[u + shift - 1]) + pen[j]
            if cand < best[r]:
                best[r], dwell[r] = cand, j
    # Row 0 begins the base after row shift - 1 even when that costs +inf.
    cost, run = [best[0]] + [F32_INF] * (rows - 1), [0 if shift >= 1 else -1] + [0] * (rows - 1)
    for r in range(1, rows):
        longer = f(F[r + 1] - F[r + 1 - D]) + ucost[r - D] if r >= D else F32_INF
        if shift + r >= P + D:  # only a dwell longer than D samples ends here
            cost[r], run[r] = longer, D + urun[r - D]
            continue
        h, i = best[r], dwell[r]
        if h > longer:
            h, i = longer, D + urun[r - D]
        if h < F32_INF:
            cost[r], run[r] = h, i
        else:
            cost[r], run[r] = err[r] + cost[r - 1], run[r - 1] + 1
    return cost, run


def dp_column_cases():
    """Random columns, from cheap penalties to ones far above 100 (targets up
    to 300), previous columns with unreachable (+inf) rows, and shift 0."""
    rng = np.random.default_rng(42)
    f = np.float32
    cases = []
    for k in range(160):
        rows = int(rng.integers(1, 70))
        P = int(rng.integers(1, 70))
        shift = int(rng.integers(0, P + 1)) if k % 5 else int(rng.integers(0, 2))
        target = float(f(rng.choice([0.7, 1.5, 3.3, 9.5, 12.0, 20.0, 40.0, 300.0]) * rng.uniform(0.8, 1.2)))
        weight = float(f(rng.choice([0.05, 0.5, 2.0])))
        scale = float(rng.choice([1.0, 100.0, 1e4]))
        prev = (rng.uniform(0, 1, P) * scale).astype(np.float32).tolist()
        if k % 3 == 0:
            prev = [F32_INF if rng.uniform() < 0.3 else v for v in prev]
        level = f(rng.normal())
        samples = rng.normal(level, 0.5, rows).astype(np.float32).tolist()
        cases.append((prev, samples, level, shift, target, weight))
    return cases


def fmt(values):
    return " ".join(repr(float(v)) for v in values)


def lines():
    from scipy import stats

    out = []
    for seed, n, count in [(42, 1000, 200), (0, 50, 7), (MASK64, 300, 20), (7, 201, 200)]:
        out.append(f"reservoir {seed} {n} {count} " + " ".join(map(str, reservoir(seed, n, count))))
    for target, weight in [(9.5, 0.5), (12.0, 1.0), (3.3, 0.25), (1.0, 0.5)]:
        out.append(f"penalty {target!r} {weight!r} " + fmt(penalty_table(target, weight)))
    for prev, samples, level, shift, target, weight in dp_column_cases():
        cost, run = penalised_fill([np.float32(v) for v in prev], [np.float32(v) for v in samples], level, shift,
                                   target, weight)
        out += [f"dp_column {target!r} {weight!r} {shift} {float(level)!r}", f"dp_prev {fmt(prev)}",
                f"dp_samples {fmt(samples)}", f"dp_cost {fmt(cost)}", f"dp_run " + " ".join(map(str, run))]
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
