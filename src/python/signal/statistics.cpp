/*
 * Gives Python two signal normalisers and the per-span statistics, for one read or for a batch.
 * The functions share a pattern: bind the arguments, convert them, check the arrays, call the core
 * function of the same name and hand the resulting vectors to numpy. The two span functions also
 * share their options, read by convert_options and validated by settings_of, and their output,
 * built by columns_tuple. The batch version adds a check of how reads, spans and samples fit
 * together, and runs its computation with the GIL released.
 */
#include "python/signal/statistics.hpp"

#include <array>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/signal/normalize.hpp"
#include "core/signal/span_batch.hpp"
#include "core/signal/span_options.hpp"
#include "python/kit/args.hpp"
#include "python/kit/array_arg.hpp"
#include "python/kit/entry.hpp"
#include "python/kit/errors.hpp"
#include "python/kit/ref.hpp"

namespace marrowfin::py {
namespace {

// --- mad_normalize, normalize_signal ----------------------------------------

// Converts the one `signal` argument of element type T, bound into `a`, and
// checks its layout.
template <class T>
bool signal_argument(const char* function, PyObject* args, PyObject* kwargs, BoundArgs<1>& a, ArrayArg& signal) {
  // Not static, unlike the other Params here: the function name comes from the caller, and a
  // static would keep the first one it was given.
  const Params<1> params{function, {"signal"}, 1};
  if (!params.bind(args, kwargs, a)) return false;
  // The 1 asks for a one-dimensional array. T decides the accepted samples: float for
  // mad_normalize, int16_t for normalize_signal.
  if (!convert("signal", [&] { return to_array<T>(a[0], 1, signal); })) return false;
  return check_before_use("signal", signal);
}

PyObject* mad_normalize(PyObject*, PyObject* args, PyObject* kwargs) {
  // `a` and `signal` live in this function and not in the helper, so they are still there when the
  // samples are read below.
  BoundArgs<1> a;
  ArrayArg signal;
  if (!signal_argument<float>("mad_normalize()", args, kwargs, a, signal)) return nullptr;
  // The namespace has to be written out: inside marrowfin::py the plain name finds this wrapper
  // and hides the core function.
  return numpy_array_from_vector(marrowfin::mad_normalize(signal.elements<float>()));
}

PyObject* normalize_signal(PyObject*, PyObject* args, PyObject* kwargs) {
  BoundArgs<1> a;
  ArrayArg signal;
  if (!signal_argument<int16_t>("normalize_signal()", args, kwargs, a, signal)) return nullptr;
  return numpy_array_from_vector(marrowfin::normalize_signal(signal.elements<int16_t>()));
}

// --- span_statistics, span_statistics_batch ---------------------------------

// The option keywords shared by both functions, converted.
struct SpanOptions {
  // Empty means that the samples are used as given, which differs from a floor of 0: that one does
  // normalise.
  std::optional<float> mad_floor;
  // Which optional columns to compute. A flag whose keyword is left out keeps its initial value.
  SpanColumnRequest request;
  std::optional<float> fill;
  // Kept as text until settings_of parses it; the default must match the signatures. With 10
  // samples, the span [8, 12) does not resolve under "skip" and gets the fill value, while "clamp"
  // cuts it to [8, 10) and it resolves.
  std::string bounds = "skip";
  std::string median_convention = "select";
};

// Converts the options from a[first] on (mad_floor, median, range, skew,
// kurtosis, fill, bounds, median_convention), in that order.
template <size_t N>
bool convert_options(const BoundArgs<N>& a, size_t first, SpanOptions& o) {
  // A missing option counts as success and leaves the default in `o`. `first` is 2 for
  // span_statistics, giving a[2] to a[9], and 4 for the batch, giving a[4] to a[11]; eight entries
  // must follow it.
  auto opt = [&](size_t i, const char* name, auto&& conv) { return !a[first + i] || convert(name, conv); };
  return opt(0, "mad_floor", [&] { return to_optional(a[first], o.mad_floor); }) &&
         opt(1, "median", [&] { return to_bool(a[first + 1], o.request.median); }) &&
         opt(2, "range", [&] { return to_bool(a[first + 2], o.request.range); }) &&
         opt(3, "skew", [&] { return to_bool(a[first + 3], o.request.skew); }) &&
         opt(4, "kurtosis", [&] { return to_bool(a[first + 4], o.request.kurtosis); }) &&
         opt(5, "fill", [&] { return to_optional(a[first + 5], o.fill); }) &&
         opt(6, "bounds", [&] { return to_str(a[first + 6], o.bounds); }) &&
         opt(7, "median_convention", [&] { return to_str(a[first + 7], o.median_convention); });
}

// Rejects bad option values, such as an unknown `bounds` text. An empty result means that the
// Python error is already set, so the caller just returns nullptr.
std::optional<SpanStatsSettings> settings_of(const SpanOptions& o) {
  auto settings = parse_span_stats_options(o.mad_floor, o.fill, o.bounds, o.median_convention);
  if (!settings) {
    error_to_value_error(settings.error());
    return std::nullopt;
  }
  return *settings;
}

// `spans` must be (rows, 2); then as check_before_use.
bool check_spans(const ArrayArg& spans) {
  // The number of dimensions is tested first because a 1-D array has no dim(1); such an array goes
  // on to check_before_use. A (4, 3) array fails here with "got (4, 3)".
  if (spans.ndim() == 2 && spans.dim(1) != 2) {
    raise(PyExc_ValueError, fmt::format("spans must have shape (n, 2), got ({}, {})", spans.dim(0), spans.dim(1)));
    return false;
  }
  return check_before_use("spans", spans);
}

// A new float32 array over `values`, shaped (rows, cols) when `rows` is given.
PyObject* column_array(std::vector<float>&& values, std::optional<std::array<npy_intp, 2>> shape) {
  Ref flat = Ref::steal(numpy_array_from_vector(std::move(values)));
  // Covers two cases at once: a failed array, where release gives nullptr with the error set, and
  // a 1-D result that needs no reshaping.
  if (!flat || !shape) return flat.release();
  PyArray_Dims dims{shape->data(), 2};
  // `values` must hold rows * cols numbers, or numpy raises. In C order, six values with shape (2,
  // 3) put values 3 to 5 in the second row. The reshaped array keeps what it needs of the data
  // alive, so `flat` may drop its reference.
  return PyArray_Newshape(reinterpret_cast<PyArrayObject*>(flat.get()), &dims, NPY_CORDER);
}

// The tuple (dwell, mean, sd[, median][, range][, skew][, kurtosis]).
PyObject* columns_tuple(SpanColumns&& c, std::optional<std::array<npy_intp, 2>> shape) {
  // Points into `c`, whose vectors are moved out one by one below. The three base columns are
  // always there.
  std::vector<std::vector<float>*> present = {&c.dwell, &c.mean, &c.sd};
  // The order is fixed here, whatever the order of the keywords. Asking for kurtosis and median
  // gives (dwell, mean, sd, median, kurtosis). The inner dereferences go from the pointer to the
  // optional and on to its vector.
  for (auto* column : {&c.median, &c.range, &c.skew, &c.kurtosis})
    if (*column) present.push_back(&**column);
  Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(present.size())));
  if (!tuple) return nullptr;
  for (size_t i = 0; i < present.size(); ++i) {
    PyObject* array = column_array(std::move(*present[i]), shape);
    // PyTuple_SetItem takes over the reference even when it fails, so `array` is not released
    // here. On an early return `tuple` frees the columns already stored.
    if (!array || PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), array) < 0) return nullptr;
  }
  return tuple.release();
}

// From index 2 on, the names must follow the order in which convert_options reads them.
constexpr std::array<const char*, 10> kSpanNames = {
    "signal", "spans", "mad_floor", "median", "range", "skew", "kurtosis", "fill", "bounds", "median_convention",
};

PyObject* span_statistics(PyObject*, PyObject* args, PyObject* kwargs) {
  // Two arguments are required, and the first three may be given by position. The rest are
  // keyword-only, as the "*" in the signature says.
  static const Params<10> params{"span_statistics()", kSpanNames, 2, 3};
  BoundArgs<10> a;
  if (!params.bind(args, kwargs, a)) return nullptr;
  ArrayArg signal, spans;
  SpanOptions options;
  if (!convert("signal", [&] { return to_array<float>(a[0], 1, signal); }) ||
      !convert("spans", [&] { return to_array<int64_t>(a[1], 2, spans); }) || !convert_options(a, 2, options))
    return nullptr;
  // Options are parsed before the arrays are checked, so a bad option is reported first. The array
  // checks wait until every argument has been converted, as a conversion may run Python code.
  const auto settings = settings_of(options);
  if (!settings || !check_before_use("signal", signal) || !check_spans(spans)) return nullptr;
  // Backing storage that c_order can fill when the spans are not laid out row by row. It has to
  // outlive the call that reads them. In C order, [[0, 4], [4, 9]] is read as 0, 4, 4, 9.
  std::vector<int64_t> c_copy;
  SpanColumns columns =
      marrowfin::span_statistics(signal.elements<float>(), spans.c_order<int64_t>(c_copy), *settings, options.request);
  return columns_tuple(std::move(columns), std::nullopt);
}

// The options start at index 4 here, after the four required arguments, and follow the same order
// as in kSpanNames.
constexpr std::array<const char*, 12> kBatchNames = {
    "signal", "read_offsets", "spans",    "spans_per_read", "mad_floor", "median",
    "range",  "skew",         "kurtosis", "fill",           "bounds",    "median_convention",
};

// A span count per read that can be a numpy dimension.
bool to_dimension(PyObject* o, uint64_t& out) {
  if (!to_u64(o, out)) return false;
  // The value is later cast to the signed npy_intp. On a 64-bit platform 2^63 fits in uint64_t but
  // would turn negative there, so it raises OverflowError instead.
  if (out > static_cast<uint64_t>(NPY_MAX_INTP)) {
    PyErr_SetString(PyExc_OverflowError, "spans_per_read is too large for an array dimension");
    return false;
  }
  return true;
}

PyObject* span_statistics_batch(PyObject*, PyObject* args, PyObject* kwargs) {
  // Four required arguments and five that may be positional, the fifth being mad_floor.
  static const Params<12> params{"span_statistics_batch()", kBatchNames, 4, 5};
  BoundArgs<12> a;
  if (!params.bind(args, kwargs, a)) return nullptr;
  ArrayArg signal, offsets, spans;
  uint64_t spans_per_read = 0;
  SpanOptions options;
  if (!convert("signal", [&] { return to_array<float>(a[0], 1, signal); }) ||
      !convert("read_offsets", [&] { return to_array<int64_t>(a[1], 1, offsets); }) ||
      !convert("spans", [&] { return to_array<int64_t>(a[2], 2, spans); }) ||
      !convert("spans_per_read", [&] { return to_dimension(a[3], spans_per_read); }) ||
      !convert_options(a, 4, options))
    return nullptr;
  const auto settings = settings_of(options);
  if (!settings || !check_before_use("signal", signal) || !check_before_use("read_offsets", offsets) ||
      !check_spans(spans))
    return nullptr;

  // Offsets steer every index: check and use a private copy, which no other
  // thread can change once the lock is released.
  const std::vector<int64_t> read_offsets = offsets.copy<int64_t>();
  // Checks that the sizes agree and yields the number of reads. Offsets 0, 6, 10 describe two
  // reads in 10 samples, and with spans_per_read = 3 the spans need 2 * 3 = 6 rows. It has to pass
  // before the computation, which indexes by these offsets.
  const auto n_reads = check_batch_layout(static_cast<size_t>(signal.size()), read_offsets,
                                          static_cast<size_t>(spans.dim(0)), spans_per_read);
  if (!n_reads) return error_to_value_error(n_reads.error());

  // The views are made while the GIL is still held, so that the unlocked block works on plain C++
  // values and calls nothing in Python.
  std::vector<int64_t> c_copy;
  const std::span<const int64_t> span_pairs = spans.c_order<int64_t>(c_copy);
  const std::span<const float> samples = signal.elements<float>();
  // Declared outside the block so that the results outlive it.
  SpanColumns columns;
  {
    // The block sets how long the lock is given up: the destructor takes the GIL back at the
    // closing brace, also when an exception leaves it. columns_tuple creates Python objects and
    // must run after that.
    GilRelease unlocked;
    columns = marrowfin::span_statistics_batch(samples, read_offsets, span_pairs, spans_per_read, *settings,
                                               options.request);
  }
  // The cast of spans_per_read cannot overflow, because to_dimension has bounded it. In the
  // example of two reads with three spans, six values per column become a (2, 3) array.
  return columns_tuple(std::move(columns),
                       std::array<npy_intp, 2>{static_cast<npy_intp>(*n_reads), static_cast<npy_intp>(spans_per_read)});
}

// Shared by both span functions so that their docs cannot drift apart. The column order it
// promises is the one columns_tuple builds, and the defaults come from SpanOptions.
#define MF_SPAN_OPTIONS_DOC                                                                        \
  "mad_floor: None to use the samples as given; a number to normalise the read by its median\n"  \
  "    and MAD (times 1.4826) first, only centring it when its MAD is not above this floor\n"     \
  "    (0 or more; a NaN floor only centres).\n"                                                  \
  "median, range, skew, kurtosis: append that column (keyword-only). The columns come in the\n" \
  "    fixed order dwell, mean, sd, median, range, skew, kurtosis; all are float32.\n"             \
  "fill: the value of a span that does not resolve; None means NaN.\n"                             \
  "bounds: \"skip\" (a span outside [0, len) does not resolve) or \"clamp\" (clip it to the\n"    \
  "    signal; it resolves when anything is left).\n"                                             \
  "median_convention: \"select\" (rank n/2 under the IEEE total order, so a NaN ranks above\n"    \
  "    every number) or \"sort\" (numpy's median: NaN when the span holds a NaN).\n"               \
  "sd is the population standard deviation, skew and kurtosis the population skewness and\n"      \
  "excess kurtosis (scipy.stats with bias=True)."

PyMethodDef kMadNormalize = {"mad_normalize", MF_VARARGS(mad_normalize), METH_VARARGS | METH_KEYWORDS,
                             "mad_normalize(signal)\n--\n\n"
                             "Median-MAD normalize a float32 signal (1.4826 Gaussian scale factor,\n"
                             "graceful fallback on a constant signal)."};

// Takes raw int16 samples, whereas mad_normalize wants float32; the result is float32 in both
// cases.
PyMethodDef kNormalizeSignal = {"normalize_signal", MF_VARARGS(normalize_signal), METH_VARARGS | METH_KEYWORDS,
                                "normalize_signal(signal)\n--\n\n"
                                "Normalize a raw int16 (DAC) signal to float32 via median-MAD."};

// The "*" stands after the third parameter and has to agree with the positional count in
// span_statistics.
PyMethodDef kSpanStatistics = {
    "span_statistics", MF_VARARGS(span_statistics), METH_VARARGS | METH_KEYWORDS,
    "span_statistics(signal, spans, mad_floor=None, *, median=False, range=False, skew=False, "
    "kurtosis=False, fill=None, bounds=\"skip\", median_convention=\"select\")\n--\n\n"
    "Per-span `(dwell, mean, sd)` for one read.\n\n"
    "signal: 1-D float32 array. spans: (n, 2) int64 array of [start, end) sample indices.\n"
    "Returns a tuple of 1-D float32 arrays of length n.\n\n" MF_SPAN_OPTIONS_DOC};

// Here the "*" follows the fifth parameter, in line with the Params of span_statistics_batch.
PyMethodDef kSpanStatisticsBatch = {
    "span_statistics_batch", MF_VARARGS(span_statistics_batch), METH_VARARGS | METH_KEYWORDS,
    "span_statistics_batch(signal, read_offsets, spans, spans_per_read, mad_floor=None, *, median=False, "
    "range=False, skew=False, kurtosis=False, fill=None, bounds=\"skip\", median_convention=\"select\")\n--\n\n"
    "[`span_statistics`] over many reads at once, in parallel, GIL released.\n\n"
    "signal: every read's float32 samples concatenated. read_offsets: 1-D int64 array of\n"
    "n_reads + 1 boundaries; read i owns signal[read_offsets[i]:read_offsets[i + 1]].\n"
    "spans: (n_reads * spans_per_read, 2) int64 array; read i's spans are rows\n"
    "i * spans_per_read up to (i + 1) * spans_per_read, relative to the read's first sample.\n"
    "Returns a tuple of float32 arrays of shape (n_reads, spans_per_read), the same values as\n"
    "span_statistics on each read's slice.\n\n" MF_SPAN_OPTIONS_DOC};

#undef MF_SPAN_OPTIONS_DOC

}  // namespace

// These four accessors hand out pointers to static entries, which must stay in place while
// function objects made from them exist.
PyMethodDef* mad_normalize_def() { return &kMadNormalize; }
PyMethodDef* normalize_signal_def() { return &kNormalizeSignal; }
PyMethodDef* span_statistics_def() { return &kSpanStatistics; }
PyMethodDef* span_statistics_batch_def() { return &kSpanStatisticsBatch; }

}  // namespace marrowfin::py
