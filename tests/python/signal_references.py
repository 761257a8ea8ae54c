"""Reference values shared by the tests of mad_normalize and span_statistics:
the select convention's median, and reads near the float32 limit."""
import numpy as np

FLOAT32_MAX = float(np.finfo(np.float32).max)


def select_median(values):
    """The median of the select convention: rank n/2 with NaN ranked above
    every number; for an even count, averaged with the largest number below
    (the true average, rounded once to float32)."""
    s = np.sort(np.asarray(values, dtype=np.float32))  # NaN last
    k = len(s) // 2
    if len(s) % 2:
        return s[k]
    below = s[:k][~np.isnan(s[:k])]
    return np.float32((float(s[k]) + (float(below.max()) if len(below) else -np.inf)) / 2)


# Reads whose median, MAD and normalised values are all finite, though sums
# or differences of their samples overflow float32.
READS_NEAR_THE_FLOAT32_LIMIT = {
    "3e38 twice": [3e38, 3e38],
    "FLT_MAX four times": [FLOAT32_MAX] * 4,
    "-FLT_MAX three times": [-FLOAT32_MAX] * 3,
    "two of -3e38, two of 3e38": [-3e38, -3e38, 3e38, 3e38],
    "two of -FLT_MAX, two of FLT_MAX": [-FLOAT32_MAX, -FLOAT32_MAX, FLOAT32_MAX, FLOAT32_MAX],
    "3e38 to 3.4e38": [3e38, 3.2e38, 3.4e38, 3.3e38],
    "-3.4e38 to -3e38": [-3e38, -3.2e38, -3.4e38, -3.3e38, -3.1e38, -3.05e38],
    "2^103 and FLT_MAX": [2.0 ** 103, FLOAT32_MAX],
    "one of -3e38 far below a median of 1e38": [-3e38, 1e38, 1e38, 2e38, 3e38],
    "ordinary values around two near the limit": [1, 2, 3, 4, 5, 6, 3e38, -3e38],
}
