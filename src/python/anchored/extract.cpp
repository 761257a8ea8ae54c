// AnchoredReads.extract: signal windows and feature rows for a batch of reads.
#include "core/classify/extract.hpp"
#include "python/anchored/anchored_reads.hpp"
#include "python/kit/args.hpp"
#include "python/kit/convert.hpp"
#include "python/kit/errors.hpp"
#include "python/kit/numpy.hpp"
#include "python/kit/ref.hpp"

namespace marrowfin::py {
namespace {

bool to_text_list(PyObject* o, std::vector<std::string>& out) {
  if (refuse_single_str(o)) return false;
  // The type check comes first so that a wrong item gets the message about read ids. emplace_back
  // adds an empty string that to_str fills in place.
  return for_each_in_sequence(
      o, [&](PyObject* item) { return check_str_item(item) && to_str(item, out.emplace_back()); });
}

template <class T>
bool put(PyObject* dict, const char* key, std::vector<T>&& column) {
  Ref array = Ref::steal(numpy_array_from_vector(std::move(column)));
  return array && PyDict_SetItemString(dict, key, array.get()) == 0;
}

// `values` must hold exactly rows x cols floats, row after row, or the reshape fails with
// ValueError. With 5 columns, row 2 column 1 is element 11.
bool put_matrix(PyObject* dict, const char* key, std::vector<float>&& values, size_t rows, size_t cols) {
  Ref flat = Ref::steal(numpy_array_from_vector(std::move(values)));
  if (!flat) return false;
  npy_intp shape[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
  PyArray_Dims dims{shape, 2};
  // Reshaping a contiguous array gives a view that keeps the flat array alive, so dropping `flat`
  // on return is fine and the data is not copied.
  Ref matrix = Ref::steal(PyArray_Newshape(reinterpret_cast<PyArrayObject*>(flat.get()), &dims, NPY_CORDER));
  return matrix && PyDict_SetItemString(dict, key, matrix.get()) == 0;
}

template <class F>
bool put_texts(PyObject* dict, const char* key, const std::vector<ExtractRow>& rows, F&& text_of) {
  Ref list = Ref::steal(list_of(rows, text_of));
  return list && PyDict_SetItemString(dict, key, list.get()) == 0;
}

template <class F>
std::vector<int64_t> int_column(const std::vector<ExtractRow>& rows, F&& value_of) {
  std::vector<int64_t> out;
  out.reserve(rows.size());
  // Widens the field to 64 bits whatever its own type, so the columns built here share one dtype.
  for (const ExtractRow& row : rows) out.push_back(static_cast<int64_t>(value_of(row)));
  return out;
}

PyObject* build_result(std::vector<ExtractRow>&& rows, const std::vector<ReadId>& ids, size_t width,
                       size_t features) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  const size_t n = rows.size();
  // `position` indexes the ids as requested, dropped reads included, so it can differ from the row
  // number: if the second of three ids is dropped, the rows have positions 0 and 2.
  bool ok = put_texts(d, "read_id", rows, [&](const ExtractRow& r) { return str_from(ids[r.position]); }) &&
            put_texts(d, "reference", rows, [](const ExtractRow& r) { return str_from(*r.read->reference); }) &&
            put_texts(d, "mask_source", rows,
                      [](const ExtractRow& r) { return str_from(mask_source_name(r.coords.mask_source)); }) &&
            put_texts(d, "anchor_source", rows,
                      [](const ExtractRow& r) { return str_from(anchor_source_name(r.read->anchor_source)); });
  if (!ok) return nullptr;
  {
    std::vector<float> x, f;
    x.reserve(n * width);
    f.reserve(n * features);
    for (ExtractRow& row : rows) {
      x.insert(x.end(), row.window.begin(), row.window.end());
      f.insert(f.end(), row.features.begin(), row.features.end());
      // Swapping with an empty temporary frees the row's buffer at once, where clear() would keep
      // its capacity. Memory is thus given back row by row while the matrices fill.
      std::vector<float>().swap(row.window);
      std::vector<float>().swap(row.features);
    }
    if (!put_matrix(d, "X", std::move(x), n, width) || !put_matrix(d, "F", std::move(f), n, features))
      return nullptr;
  }
  // These columns read `coords` and `read`, which the loop above left intact; `window` and
  // `features` are empty by now.
  ok = put(d, "junction_sig", int_column(rows, [](const ExtractRow& r) { return r.coords.junction_start; })) &&
       put(d, "common_start_sig", int_column(rows, [](const ExtractRow& r) { return r.coords.common_start; })) &&
       put(d, "cca_a_sig", int_column(rows, [](const ExtractRow& r) { return r.coords.cca_a_start; })) &&
       put(d, "cca_a_dwell", int_column(rows, [](const ExtractRow& r) { return r.coords.cca_a_dwell; })) &&
       put(d, "junction_dwell", int_column(rows, [](const ExtractRow& r) { return r.coords.junction_dwell; })) &&
       put(d, "arm_resolved_depth",
           int_column(rows, [](const ExtractRow& r) { return r.coords.arm_resolved_depth; })) &&
       put(d, "aligner_arm_depth", int_column(rows, [](const ExtractRow& r) { return r.coords.aligner_arm_depth; })) &&
       put(d, "polya_mid_sig", int_column(rows, [](const ExtractRow& r) { return r.coords.polya_mid_start; })) &&
       put(d, "body_mid_sig", int_column(rows, [](const ExtractRow& r) { return r.coords.body_mid_start; })) &&
       put(d, "mapq", int_column(rows, [](const ExtractRow& r) { return r.read->mapq; })) &&
       put(d, "ns", int_column(rows, [](const ExtractRow& r) { return r.read->ns; })) &&
       put(d, "ts", int_column(rows, [](const ExtractRow& r) { return r.read->ts; }));
  return ok ? dict.release() : nullptr;
}

// A fault of an attached file as a whole: OSError when the file changed
// under the attachment, as a Reader of it raises; ValueError otherwise. Both
// messages start with the file's path.
PyObject* attached_file_error(const Pod5Error& e) {
  if (e.is<err::Io>()) return pod5_error_to_pyerr(e);
  return raise(PyExc_ValueError, e.message());
}

}  // namespace

PyObject* anchored_extract(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Params<4> params{"extract()", {"read_ids", "left", "right", "base_justify"}, 3};
  BoundArgs<4> a;
  if (!params.bind(args, kwargs, a)) return nullptr;
  return AnchoredReadsShell::with_shared(self, [&](AnchoredState& o) -> PyObject* {
    std::vector<std::string> texts;
    int64_t left = 0, right = 0;
    // Stays in force when `base_justify` is not given.
    std::string justify_text = "start";
    if (!convert("read_ids", [&] { return to_text_list(a[0], texts); }) ||
        !convert("left", [&] { return to_i64(a[1], left); }) || !convert("right", [&] { return to_i64(a[2], right); }) ||
        !convert_given("base_justify", a[3], justify_text))
      return nullptr;

    // The shape is checked before the attachment, so a bad window is reported even when index_pod5
    // has not been called.
    auto shape = window_shape(left, right, justify_text);
    if (!shape) return error_to_value_error(shape.error());
    if (!o.attachment) return no_attachment();
    if (!ensure_numpy()) return nullptr;

    auto signal = locate_attached_signal(*o.attachment);
    if (!signal) return attached_file_error(signal.error());
    std::vector<ReadId> ids;
    ids.reserve(texts.size());
    for (const std::string& text : texts) {
      // One malformed id fails the whole call, while a well-formed id without an anchored read or
      // signal just yields no row. `ids` keeps the order of `texts`, which build_result relies on.
      auto id = parse_read_id(text);
      if (!id) return raise(PyExc_ValueError, id.error().message());
      ids.push_back(*id);
    }
    const ExtractSettings settings = extract_settings(o.set, *shape);
    // Runs without the GIL, so it is given C++ data alone. The level table pointer is null until
    // load_kmer_table has set it.
    auto rows = without_gil(
        [&] { return extract_rows(o.set, ids, *o.attachment, *signal, o.kmers.get(), settings); });
    if (!rows) return attached_file_error(rows.error());
    // The widths must match the rows extract_rows made: left 100 and right 400 give 500 columns in
    // X, and 7 offsets give 28 in F, four features per offset.
    return build_result(std::move(*rows), ids, static_cast<size_t>(shape->left + shape->right),
                        4 * o.set.offsets.size());
  });
}

}  // namespace marrowfin::py
