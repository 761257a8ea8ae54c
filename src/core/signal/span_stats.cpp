#include "core/signal/span_stats.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>

#include "core/signal/median.hpp"
#include "core/signal/normalize.hpp"

namespace marrowfin {

float SpanFill::resolve() const {
  switch (kind) {
    case Kind::NaN:
      return std::numeric_limits<float>::quiet_NaN();
    case Kind::Zero:
      return 0.0f;
    case Kind::Value:
      break;
  }
  return value;
}

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

void require_column(std::span<float> column, size_t m) {
  if (column.size() < m) {
    std::fputs("span_statistics_kernel: output column shorter than the span list\n", stderr);
    std::abort();
  }
}

// Linear map of one sample: (x - shift) / scale, in double precision.
struct Normaliser {
  double shift = 0.0;
  double scale = 1.0;
  double operator()(float x) const { return (static_cast<double>(x) - shift) / scale; }
};

Normaliser normaliser_for(std::span<const float> signal, const SpanStatsSettings& settings,
                          std::vector<float>& scratch) {
  Normaliser norm;
  if (!settings.mad_floor) return norm;
  const MedianMad mm = median_and_mad(signal, scratch);
  norm.shift = static_cast<double>(mm.median);
  // Strict, and false for NaN on either side: a flat read is only centred.
  if (mm.mad > *settings.mad_floor) norm.scale = mad_scale(mm.mad);
  return norm;
}

// x before y when x < y, or when only y is NaN: NaNs gather at the end and
// count as equal to each other.
bool numbers_then_nan(float x, float y) { return x < y || (std::isnan(y) && !std::isnan(x)); }

// The numpy median: NaN when the span holds a NaN, else the middle of the
// sorted values (mean of the two middle ones for an even count).
float sorted_median(std::span<float> v) {
  if (v.size() <= 20) {
    for (size_t i = 1; i < v.size(); ++i) {
      const float x = v[i];
      size_t j = i;
      for (; j > 0 && numbers_then_nan(x, v[j - 1]); --j) v[j] = v[j - 1];
      v[j] = x;
    }
  } else {
    std::sort(v.begin(), v.end(), numbers_then_nan);
  }
  const size_t k = v.size();
  if (std::isnan(v[k - 1])) return kNaN;
  if (k % 2) return v[k / 2];
  return (v[k / 2 - 1] + v[k / 2]) * 0.5f;
}

struct Moments {
  double skew = 0.0;
  double kurtosis = 0.0;
};

// Population skewness and excess kurtosis: both NaN when m2 is NaN (the span
// holds a NaN or an infinity), both 0 when it is zero or a rounding's tiny
// negative (a constant span). Deviations are taken from the first value and
// then from the mean's offset to it, so a constant span's are exactly 0
// whatever its length.
Moments moments_of(std::span<const float> v) {
  const double n = static_cast<double>(v.size());
  const double first = static_cast<double>(v[0]);
  double total = 0.0;
  for (float x : v) total += static_cast<double>(x) - first;
  const double offset = total / n;
  double s2 = 0.0, s3 = 0.0, s4 = 0.0;
  for (float x : v) {
    const double d = (static_cast<double>(x) - first) - offset;
    const double d2 = d * d;
    s2 += d2;
    s3 += d2 * d;
    s4 += d2 * d2;
  }
  const double m2 = s2 / n, m3 = s3 / n, m4 = s4 / n;
  if (std::isnan(m2)) return {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()};
  if (!(m2 > 0.0)) return {};
  return {m3 / (std::sqrt(m2) * m2), m4 / (m2 * m2) - 3.0};
}

float range_of(std::span<const float> v) {
  float lo = v[0], hi = v[0];
  for (float x : v) {
    if (std::isnan(x)) return kNaN;
    lo = std::min(lo, x);
    hi = std::max(hi, x);
  }
  return hi - lo;
}

// p1[j] and p2[j]: sums of the first j values w = v - reference and of their
// squares, non-finite values counted as 0 and their positions kept.
// Differencing sums of w rather than of v keeps them small for a signal that
// stays near the reference, so fewer spans need their own samples summed.
template <class Norm>
void prefix_sums(const float* x, size_t count, Norm norm, double reference, double* p1, double* p2,
                 std::vector<int64_t>& non_finite) {
  double s1 = 0.0, s2 = 0.0;
  p1[0] = p2[0] = 0.0;
  for (size_t j = 0; j < count; ++j) {
    double w = norm(x[j]) - reference;
    if (!std::isfinite(w)) [[unlikely]] {
      non_finite.push_back(static_cast<int64_t>(j));
      w = 0.0;
    }
    s1 += w;
    s2 += w * w;
    p1[j + 1] = s1;
    p2[j + 1] = s2;
  }
}

struct MeanVariance {
  double mean = 0.0;
  double variance = 0.0;  // population variance
};

constexpr double kUnitRoundoff = 0x1p-53;

// Whether a span's mean and variance, off by at most the square root of
// `mean_error_squared` and by `variance_error`, are right to single
// precision: the variance to 2^-24 of itself (the sd to 2^-25), the mean to
// 2^-25 of the span's root mean square; below single precision's own
// rounding. False for a NaN variance.
bool exact_enough(double mean, double variance, double mean_error_squared, double variance_error) {
  constexpr double variance_tolerance = 0x1p-24, mean_tolerance = 0x1p-25;
  return variance_error <= variance_tolerance * variance &&
         mean_error_squared <= mean_tolerance * mean_tolerance * (mean * mean + variance);
}

// How far the rounding of prefix sums over `count` values, whose squares add
// up to `squares`, can move any span's statistics taken from them. Every p[j]
// was rounded once, by at most u|p[j]|, so p[B] - p[A] is off by at most u
// times the sum of |p[j]| over A < j <= B, plus u of itself. The squares'
// sums never decrease, so p2[j] <= squares, and |p1[j]| <= sqrt(j p2[j]) <=
// sqrt(count squares) (Cauchy-Schwarz). With the roundings of the squares,
// the divisions and the subtraction, a span's mean of w is then off by at
// most 3u sqrt(count squares), and its variance by 6u squares plus
// (2 |mean of w| + e) e, e the mean's bound. Both bounds are doubled, which
// covers the rounding of w itself and the second-order terms.
struct PrefixSumsNoise {
  double mean_error;      // e
  double variance_error;  // the variance's bound less 2 e |mean of w|

  static PrefixSumsNoise of(size_t count, double squares) {
    constexpr double u = kUnitRoundoff;
    const double e = 6.0 * u * std::sqrt(static_cast<double>(count) * squares);
    return {e, 12.0 * u * squares + e * e};
  }
};

// The mean and variance of the span [A, B) from the prefix sums, or nothing
// where their rounding could show at single precision: samples elsewhere in
// the covered range much larger than the span's, or a span so flat that its
// variance is below the sums' noise (a constant one included).
[[gnu::always_inline]] inline std::optional<MeanVariance> from_prefix_sums(const double* p1, const double* p2,
                                                                           double reference,
                                                                           const PrefixSumsNoise& noise, int64_t A,
                                                                           int64_t B) {
  const double n = static_cast<double>(B - A);
  const double offset = (p1[B] - p1[A]) / n;  // the mean of w
  const double variance = (p2[B] - p2[A]) / n - offset * offset;
  const double mean = reference + offset;
  if (!exact_enough(mean, variance, noise.mean_error * noise.mean_error,
                    noise.variance_error + 2.0 * noise.mean_error * std::abs(offset)))
    return std::nullopt;
  return MeanVariance{mean, variance};
}

// A span holding a NaN or an infinity: plain sums, so the mean is that
// infinity (or NaN) and the variance NaN.
template <class Norm>
MeanVariance from_non_finite_samples(const float* x, int64_t len, Norm norm) {
  const double n = static_cast<double>(len);
  double s1 = 0.0, s2 = 0.0;
  for (int64_t j = 0; j < len; ++j) {
    const double v = norm(x[j]);
    s1 += v;
    s2 += v * v;
  }
  const double mean = s1 / n;
  return {mean, s2 / n - mean * mean};
}

// The mean and variance of a span of finite samples from a second pass over
// its deviations from the first one, `offset` being their mean from the
// first pass. The deviations from that offset are small, so their sums round
// far less than the first pass's; their mean (the residue over n) is what the
// first pass's rounding left off the offset, and it corrects both the mean
// and the variance: right to single precision at any length.
template <class Norm>
MeanVariance from_own_samples_twice(const float* x, int64_t len, Norm norm, double first, double offset) {
  const double n = static_cast<double>(len);
  double squares = 0.0, residue = 0.0;
  for (int64_t j = 0; j < len; ++j) {
    const double d = (norm(x[j]) - first) - offset;
    squares += d * d;
    residue += d;
  }
  return {first + (offset + residue / n), (squares - residue * residue / n) / n};
}

// The mean and variance from the span's own samples, as sums of deviations
// from the first one (so a constant span gives that value and exactly 0), in
// one pass where its rounding cannot show at single precision, else in two.
// Summing n deviations d rounds their sum by at most n u sum|d| <= n u
// sqrt(n s2) and their squares' by n u s2, so with the divisions and the
// subtraction the mean of d is off by at most (n + 1) u sqrt(s2 / n) and the
// variance by (3n + 5) u s2 / n (as |mean of d| <= sqrt(s2 / n)) plus the
// mean's error squared; doubled, as above. Past a few thousand samples a far
// first value can fail this and take the second pass. A span holding a NaN
// or an infinity takes plain sums instead.
template <class Norm>
MeanVariance from_own_samples(const float* x, int64_t len, Norm norm) {
  constexpr double u = kUnitRoundoff;
  const double n = static_cast<double>(len);
  const double first = norm(x[0]);
  double s1 = 0.0, s2 = 0.0;
  for (int64_t j = 0; j < len; ++j) {
    const double d = norm(x[j]) - first;
    s1 += d;
    s2 += d * d;
  }
  // Finite deviations cannot overflow the squares' sum: they are at most
  // about 1e84.
  if (!std::isfinite(s2)) [[unlikely]]
    return from_non_finite_samples(x, len, norm);
  const double offset = s1 / n, mean_square = s2 / n;
  const double mean = first + offset, variance = mean_square - offset * offset;
  const double mean_error_squared = 4.0 * u * u * (n + 1.0) * (n + 1.0) * mean_square;
  const double variance_error = 2.0 * u * (3.0 * n + 5.0) * mean_square + mean_error_squared;
  if (exact_enough(mean, variance, mean_error_squared, variance_error)) return {mean, variance};
  return from_own_samples_twice(x, len, norm, first, offset);
}

// Writes the statistics of every resolved span of scratch.resolved, whose
// starts and ends lie within [lo, hi), the covered range, and whose lengths
// add up to `spanned` (at least); `value` gives a sample's normalised value.
template <class Norm>
void summarise_spans(std::span<const float> signal, int64_t lo, int64_t hi, int64_t spanned, Norm value,
                     const SpanStatsSettings& settings, SpanScratch& scratch, const SpanOutputs& out) {
  // Spans that hold no more samples between them than the covered range are
  // each summed from their own samples, which costs no more than a pass over
  // the range. Overlapping spans take prefix sums over the range, in sample
  // order, of each value's difference from the range's first one (0 when
  // that is not finite), and their O(1) differences where exact enough. A
  // non-finite value counts 0 in the sums and is remembered, so that it
  // reaches only the spans that hold it.
  const auto covered = static_cast<size_t>(hi - lo);
  const bool prefix = spanned > hi - lo;
  double *p1 = nullptr, *p2 = nullptr, reference = 0.0;
  PrefixSumsNoise noise{};
  std::vector<int64_t>& non_finite = scratch.non_finite;
  non_finite.clear();
  if (prefix) {
    p1 = scratch.sums.reserve(covered + 1);
    p2 = scratch.squares.reserve(covered + 1);
    const float* x = signal.data() + lo;
    const double first = value(x[0]);
    reference = std::isfinite(first) ? first : 0.0;
    prefix_sums(x, covered, value, reference, p1, p2, non_finite);
    noise = PrefixSumsNoise::of(covered, p2[covered]);
  }
  auto holds_non_finite = [&](int64_t A, int64_t B) {
    auto first_bad = std::lower_bound(non_finite.begin(), non_finite.end(), A);
    return first_bad != non_finite.end() && *first_bad < B;
  };

  const std::vector<int64_t>& resolved = scratch.resolved;
  const size_t m = resolved.size() / 2;
  const bool optional = out.median || out.range || out.skew || out.kurtosis;
  for (size_t i = 0; i < m; ++i) {
    const int64_t a = resolved[2 * i], b = resolved[2 * i + 1];
    if (a >= b) continue;
    const int64_t len = b - a, A = a - lo, B = b - lo;
    const float* own = signal.data() + a;
    std::optional<MeanVariance> summed;
    if (prefix && !holds_non_finite(A, B)) summed = from_prefix_sums(p1, p2, reference, noise, A, B);
    const MeanVariance mv = summed ? *summed : from_own_samples(own, len, value);
    out.dwell[i] = static_cast<float>(len);
    out.mean[i] = static_cast<float>(mv.mean);
    // A zero or tiny negative variance (rounding, on a constant span) gives 0;
    // a NaN one (the span holds a NaN or an infinity) gives NaN.
    out.sd[i] = static_cast<float>(mv.variance < 0.0 ? 0.0 : std::sqrt(mv.variance));
    if (!optional) continue;

    std::vector<float>& values = scratch.span_values;
    values.resize(static_cast<size_t>(len));
    for (int64_t j = 0; j < len; ++j) values[j] = static_cast<float>(value(own[j]));
    if (out.skew || out.kurtosis) {
      const Moments mo = moments_of(values);
      if (out.skew) (*out.skew)[i] = static_cast<float>(mo.skew);
      if (out.kurtosis) (*out.kurtosis)[i] = static_cast<float>(mo.kurtosis);
    }
    if (out.range) (*out.range)[i] = range_of(values);
    // Last: both conventions reorder the copy.
    if (out.median) (*out.median)[i] = settings.sort_median ? sorted_median(values) : median_select(values);
  }
}

}  // namespace

void span_statistics_kernel(std::span<const float> signal, std::span<const int64_t> spans,
                            const SpanStatsSettings& settings, SpanScratch& scratch, const SpanOutputs& out) {
  const size_t m = spans.size() / 2;
  const float fill = settings.fill.resolve();
  auto fill_column = [&](std::span<float> column) {
    require_column(column, m);
    std::fill(column.begin(), column.end(), fill);
  };
  fill_column(out.dwell);
  fill_column(out.mean);
  fill_column(out.sd);
  for (const auto* column : {&out.median, &out.range, &out.skew, &out.kurtosis})
    if (*column) fill_column(**column);

  const auto n = static_cast<int64_t>(signal.size());
  if (n == 0 || m == 0) return;
  const Normaliser norm = normaliser_for(signal, settings, scratch.whole_read);

  // Resolve each span once; every later index comes from this copy.
  std::vector<int64_t>& resolved = scratch.resolved;
  resolved.resize(2 * m);
  int64_t lo = std::numeric_limits<int64_t>::max(), hi = std::numeric_limits<int64_t>::min();
  // Samples of all resolved spans, overlaps counted again, up to n + 1 (all
  // that matters is whether they outnumber the covered range).
  int64_t spanned = 0;
  for (size_t i = 0; i < m; ++i) {
    const int64_t s = spans[2 * i], e = spans[2 * i + 1];
    int64_t a = s, b = e;
    bool ok;
    if (settings.clamp) {
      a = std::max<int64_t>(s, 0);
      b = std::min<int64_t>(e, n);
      ok = a < b;
    } else {
      ok = 0 <= s && s < e && e <= n;
    }
    if (!ok) a = 1, b = 0;
    resolved[2 * i] = a;
    resolved[2 * i + 1] = b;
    if (ok) {
      lo = std::min(lo, a);
      hi = std::max(hi, b);
      spanned = std::min(spanned + (b - a), n + 1);
    }
  }
  if (lo >= hi) return;  // nothing resolved

  // (x - 0) / 1 is x itself: skip the division where nothing is normalised.
  if (norm.shift == 0.0 && norm.scale == 1.0)
    summarise_spans(signal, lo, hi, spanned, [](float v) { return static_cast<double>(v); }, settings, scratch, out);
  else
    summarise_spans(signal, lo, hi, spanned, norm, settings, scratch, out);
}

}  // namespace marrowfin
