"""refine_signal_map against synthetic truth: mean boundary error after / before
refinement for the default dwell penalty (target a fifth of the input map's
median dwell) and, in the same run, for a target of the median dwell itself,
over dwell laws, noise levels and starting maps (4 reads of 800 bases, seed 1).

Bars for the default: after / before <= 0.6 for mean-10 reads at noise <= 0.2
and <= 1.2 at noise 0.5; <= 0.6 for mean-30 reads at noise 0.05 and <= 1.0 at
noise 0.2. The 1 + Poisson(9) law is the narrow one the median target suits.

Then a sweep of explicit targets, from 0.1 to 25 times the input map's median
dwell, at weights 0.05 and 0.5, over dwell laws of mean 10 (noise 0.2, 4 reads
of 300 bases, both starting maps). A target far from the truth is a wrong
prior and may cost accuracy, but never the map: over the Poisson and gamma-3
laws from jittered maps the worst after / before must stay <= 4 at weight 0.5
and <= 1 at weight 0.05.

Last, what a wrong prior costs on wide dwell laws (geometric, lognormal,
bimodal 3 / 30; noise 0.2, 3 reads of 400 bases, weight 0.5): the worst
after / before over the same targets, and at a target equal to the law's mean
dwell, with normalised levels (spread about 1) and with the same levels in pA
(x 12 + 90), against which the same weight is some 150 times weaker. The
README quotes these figures."""
import sys
import time

import numpy as np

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
    sweep_targets(seed)
    prior_harm(seed)


# (law, mean dwell, barred): the bars hold for the Poisson and gamma-3 laws
# from jittered maps (about 1.7 samples off). The wide gamma-2 law and the
# stride-5 grid (a smaller input error) are shown for comparison: there a
# wrong prior costs more, up to about 7 times the input error at weight 0.5.
SWEEP_LAWS = [("poisson", 10), ("gamma3", 10), ("gamma2", 10)]
SWEEP_BARRED = {("poisson", "jitter"), ("gamma3", "jitter")}
SWEEP_FACTORS = (0.1, 0.25, 0.5, 0.75, 1.0, 1.25, 1.5, 2.0, 3.0, 5.0, 10.0, 15.0, 25.0)
SWEEP_BARS = {0.05: 1.0, 0.5: 4.0}


def sweep_targets(seed):
    print()
    print(f"{'dwell law':>17} {'start':>7} {'weight':>6} {'before':>6} | after / before at target = factor x the "
          "input map's median dwell")
    print(f"{'':>17} {'':>7} {'':>6} {'':>6} | " + " ".join(f"{f:>5g}" for f in SWEEP_FACTORS))
    worst = {w: (0.0, "") for w in SWEEP_BARS}
    for law, mean in SWEEP_LAWS:
        reads = rt.make_reads(law, mean, 0.2, bases=300, seed=seed)
        for start in rt.STARTS:
            barred = (law, start) in SWEEP_BARRED
            for weight in SWEEP_BARS:
                ratios = []
                for factor in SWEEP_FACTORS:
                    def penalty(start_map, factor=factor, weight=weight):
                        median = float(np.median(np.diff(start_map)))
                        return {"dwell_target": factor * median, "dwell_weight": weight}
                    before, after = rt.case_errors(reads, start, penalty, seed=seed)
                    ratios.append(after / before)
                    if barred and after / before > worst[weight][0]:
                        worst[weight] = (after / before, f"{law} {start} at {factor:g} x median")
                print(f"{law + f' (mean {mean})':>17} {start:>7} {weight:6.2f} {before:6.2f} | "
                      + " ".join(f"{r:5.2f}" for r in ratios) + ("" if barred else "  (no bar)"))
    for weight, bar in SWEEP_BARS.items():
        ratio, where = worst[weight]
        print(f"worst after / before at weight {weight} with a bar: {ratio:.2f} ({where}); bar {bar:g}"
              + (" MISS" if ratio > bar else ""))


HARM_LAWS = [("geometric", 10), ("lognormal", 10), ("bimodal", 16.5)]


def in_pa(reads):
    """The same reads with their levels in pA: x 12 + 90, a spread of about 12 pA."""
    return [(signal, (levels * np.float32(12.0) + np.float32(90.0)).astype(np.float32), truth, starts)
            for signal, levels, truth, starts in reads]


def prior_harm(seed):
    print()
    print(f"{'dwell law':>20} {'start':>7} {'levels':>10} {'before':>6} | {'default':>7} {'mean':>6} "
          f"{'worst':>6} at target")
    for law, mean in HARM_LAWS:
        reads = rt.make_reads(law, mean, 0.2, n_reads=3, bases=400, seed=seed)
        for levels_kind, rs in (("normalised", reads), ("pA", in_pa(reads))):
            for start in rt.STARTS:
                _, default = rt.case_errors(rs, start, seed=seed)
                before, at_mean = rt.case_errors(
                    rs, start, lambda m: {"dwell_target": float(mean), "dwell_weight": 0.5}, seed=seed)
                worst, where = 0.0, 0.0
                for factor in SWEEP_FACTORS:
                    def penalty(start_map, factor=factor):
                        return {"dwell_target": factor * float(np.median(np.diff(start_map))), "dwell_weight": 0.5}
                    after = rt.case_errors(rs, start, penalty, seed=seed)[1]
                    if after / before > worst:
                        worst, where = after / before, factor
                print(f"{law + f' (mean {mean:g})':>20} {start:>7} {levels_kind:>10} {before:6.2f} | "
                      f"{default / before:7.2f} {at_mean / before:6.2f} {worst:6.2f} {where:g} x median")


if __name__ == "__main__":
    main()
