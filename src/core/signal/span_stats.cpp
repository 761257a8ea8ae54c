#include "core/signal/span_stats.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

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
  if (mm.mad > *settings.mad_floor) norm.scale = static_cast<double>(mm.mad * kMadToSd);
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
// negative (a constant span).
Moments moments_of(std::span<const float> v) {
  const double n = static_cast<double>(v.size());
  double total = 0.0;
  for (float x : v) total += static_cast<double>(x);
  const double mu = total / n;
  double s2 = 0.0, s3 = 0.0, s4 = 0.0;
  for (float x : v) {
    const double d = static_cast<double>(x) - mu;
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

// p1[j] and p2[j]: sums of the first j normalised values and of their
// squares, non-finite values counted as 0 and their positions kept.
template <class Norm>
void prefix_sums(const float* x, size_t count, Norm norm, double* p1, double* p2, std::vector<int64_t>& non_finite) {
  double s1 = 0.0, s2 = 0.0;
  p1[0] = p2[0] = 0.0;
  for (size_t j = 0; j < count; ++j) {
    double v = norm(x[j]);
    if (!std::isfinite(v)) [[unlikely]] {
      non_finite.push_back(static_cast<int64_t>(j));
      v = 0.0;
    }
    s1 += v;
    s2 += v * v;
    p1[j + 1] = s1;
    p2[j + 1] = s2;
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
    }
  }
  if (lo >= hi) return;  // nothing resolved

  // Prefix sums over the covered range, in sample order. A non-finite value
  // counts 0 here and is remembered, so that it reaches only the spans that
  // hold it.
  const auto covered = static_cast<size_t>(hi - lo);
  double* p1 = scratch.sums.reserve(covered + 1);
  double* p2 = scratch.squares.reserve(covered + 1);
  scratch.non_finite.clear();
  const float* x = signal.data() + lo;
  if (norm.shift == 0.0 && norm.scale == 1.0)  // (x - 0) / 1 is x itself
    prefix_sums(x, covered, [](float v) { return static_cast<double>(v); }, p1, p2, scratch.non_finite);
  else
    prefix_sums(x, covered, norm, p1, p2, scratch.non_finite);
  const std::vector<int64_t>& non_finite = scratch.non_finite;

  const bool optional = out.median || out.range || out.skew || out.kurtosis;
  for (size_t i = 0; i < m; ++i) {
    const int64_t a = resolved[2 * i], b = resolved[2 * i + 1];
    if (a >= b) continue;
    const int64_t len = b - a, A = a - lo, B = b - lo;
    const double dlen = static_cast<double>(len);
    double s1, s2;
    auto first_bad = std::lower_bound(non_finite.begin(), non_finite.end(), A);
    if (first_bad != non_finite.end() && *first_bad < B) [[unlikely]] {
      // The span holds a non-finite sample: sum its own samples in order.
      s1 = s2 = 0.0;
      for (int64_t j = a; j < b; ++j) {
        const double v = norm(signal[static_cast<size_t>(j)]);
        s1 += v;
        s2 += v * v;
      }
    } else {
      s1 = p1[B] - p1[A];
      s2 = p2[B] - p2[A];
    }
    out.dwell[i] = static_cast<float>(len);
    const double mean = s1 / dlen;
    out.mean[i] = static_cast<float>(mean);
    const double var = s2 / dlen - mean * mean;
    // A zero or tiny negative var (rounding, on a constant span) gives 0; a
    // NaN var (the span holds a NaN or an infinity) gives NaN.
    out.sd[i] = static_cast<float>(var < 0.0 ? 0.0 : std::sqrt(var));
    if (!optional) continue;

    std::vector<float>& values = scratch.span_values;
    values.resize(static_cast<size_t>(len));
    for (int64_t j = 0; j < len; ++j) values[j] = static_cast<float>(norm(signal[static_cast<size_t>(a + j)]));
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

}  // namespace marrowfin
