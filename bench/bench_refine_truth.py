"""refine_signal_map against synthetic truth: mean boundary error after / before
refinement for the default dwell penalty (target a fifth of the input map's
median dwell) and, in the same run, for a target of the median dwell itself,
over dwell laws, noise levels and starting maps (4 reads of 800 bases, seed 1).

Bars for the default: after / before <= 0.6 for mean-10 reads at noise <= 0.2
and <= 1.2 at noise 0.5; <= 0.6 for mean-30 reads at noise 0.05 and <= 1.0 at
noise 0.2. The 1 + Poisson(9) law is the narrow one the median target suits."""
import sys
import time

import common  # noqa: F401  (repository root on sys.path)
from tools.fixtures import refine_truth as rt


def bar(law, mean, noise):
    if law == "poisson":
        return None
    if mean == 10:
        return 0.6 if noise <= 0.2 else 1.2
    return {0.05: 0.6, 0.2: 1.0}.get(noise)


def main():
    seed = int(sys.argv[1]) if len(sys.argv) > 1 else 1
    print(f"{'dwell law':>14} {'noise':>5} {'start':>7} {'before':>6} | {'median':>7} {'ratio':>6} | "
          f"{'default':>7} {'ratio':>6} {'bar':>5}")
    t_median = t_default = 0.0
    misses = []
    for law, mean in rt.DWELL_LAWS:
        for noise in rt.NOISES:
            reads = rt.make_reads(law, mean, noise, seed=seed)
            pooled = [0.0, 0.0]
            for start in rt.STARTS:
                t = time.perf_counter()
                before, median = rt.case_errors(reads, start, rt.median_dwell_penalty, seed=seed)
                t_median += time.perf_counter() - t
                t = time.perf_counter()
                _, after = rt.case_errors(reads, start, seed=seed)
                t_default += time.perf_counter() - t
                limit = bar(law, mean, noise)
                pooled[0] += before
                pooled[1] += after
                mark = "" if limit is None else f"{limit:5.1f}" + (" MISS" if after / before > limit else "")
                if limit is not None and after / before > limit:
                    misses.append(f"{law} (mean {mean}) noise {noise} {start}")
                print(f"{law + f' (mean {mean})':>14} {noise:5.2f} {start:>7} {before:6.2f} | {median:7.2f} "
                      f"{median / before:6.2f} | {after:7.2f} {after / before:6.2f} {mark}")
            print(f"{'':>14} {'':>5} {'both':>7} {'':>6} | {'':>7} {'':>6} | {'':>7} "
                  f"{pooled[1] / pooled[0]:6.2f}")
    print(f"time over all cases: median target {t_median * 1e3:.0f} ms, default {t_default * 1e3:.0f} ms "
          f"(default / median speed {t_median / t_default:.2f}x)")
    print("bars missed by the default: " + (", ".join(misses) if misses else "none"))


if __name__ == "__main__":
    main()
