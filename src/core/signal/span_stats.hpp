// Per-span summaries of one read's signal: dwell, mean and standard deviation
// for every span, and on request median, range, skewness and excess kurtosis,
// optionally after median/MAD normalisation of the whole read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace marrowfin {

// The value written for a span that does not resolve.
struct SpanFill {
  enum class Kind { NaN, Zero, Value } kind = Kind::NaN;
  float value = 0.0f;
  float resolve() const;
};

struct SpanStatsSettings {
  // Present: normalise the read by median and MAD; a MAD not above this floor
  // only centres the read.
  std::optional<float> mad_floor;
  SpanFill fill;
  bool clamp = false;        // bounds "clamp" (true) or "skip" (false)
  bool sort_median = false;  // median convention "sort" (true) or "select"
};

// Output columns; entry i of each belongs to span i. An absent optional
// column is neither computed nor written.
struct SpanOutputs {
  std::span<float> dwell, mean, sd;
  std::optional<std::span<float>> median, range, skew, kurtosis;
};

// A growable array whose new elements are left uninitialised: the prefix
// sums overwrite every entry they use, so zero-filling megabytes first would
// only cost a pass over memory.
template <class T>
class GrowBuffer {
 public:
  T* reserve(size_t n) {
    if (n > capacity_) {
      data_.reset(new T[n]);
      capacity_ = n;
    }
    return data_.get();
  }

 private:
  std::unique_ptr<T[]> data_;
  size_t capacity_ = 0;
};

// Buffers reused from call to call (their contents on entry do not matter).
struct SpanScratch {
  std::vector<float> whole_read;   // median/MAD working copy
  GrowBuffer<double> sums;         // prefix sums of normalised values less a reference
  GrowBuffer<double> squares;      // prefix sums of their squares
  std::vector<float> span_values;  // one span's normalised samples
  // Each span resolved once: [start, end) in samples, or start > end when it
  // does not resolve. Read from the caller's spans exactly once.
  std::vector<int64_t> resolved;
  // Positions (relative to the covered range) of non-finite normalised
  // samples, ascending; they count 0 in the prefix sums.
  std::vector<int64_t> non_finite;
};

// Summarises `signal` over `spans` (2 * m values: start, end per span, end
// exclusive). Each span's statistics depend on its own samples only (its mean
// and sd to single precision, a constant span's sd exactly 0), whatever the
// rest of the read holds. Columns shorter than m are a programming error and
// abort.
void span_statistics_kernel(std::span<const float> signal, std::span<const int64_t> spans,
                            const SpanStatsSettings& settings, SpanScratch& scratch, const SpanOutputs& out);

}  // namespace marrowfin
