// AnchoredReads.index_pod5, storage_order and read_ids_with_signal: the POD5
// files an extraction reads signal from.
#include "core/classify/pod5_attachment.hpp"
#include "core/pod5/settings.hpp"
#include "core/pod5/sidecar/per_file_source.hpp"
#include "python/anchored/anchored_reads.hpp"
#include "python/kit/args.hpp"
#include "python/kit/convert.hpp"
#include "python/kit/errors.hpp"
#include "python/kit/ref.hpp"

namespace marrowfin::py {
namespace {

// Writes each path straight into a new last element, so after a failure `out` still ends with the
// item that did not convert; the caller drops the whole vector then.
bool to_path_list(PyObject* o, std::vector<std::string>& out) {
  if (refuse_single_str(o)) return false;
  return for_each_in_sequence(o, [&](PyObject* item) { return to_path(item, out.emplace_back()); });
}

// The caller's str objects, kept as they are.
bool to_str_objects(PyObject* o, std::vector<Ref>& out) {
  // A str is itself a sequence of str, so without this "ab" would be taken as the two ids "a" and
  // "b".
  if (refuse_single_str(o)) return false;
  return for_each_in_sequence(o, [&](PyObject* item) {
    if (!check_str_item(item)) return false;
    out.push_back(Ref::borrow(item));
    return true;
  });
}

// Malformed text gives nullopt and no Python exception, so one bad id does not end the call. The
// error is cleared because returning a result with an exception still set is itself an error in
// CPython.
std::optional<ReadId> parse_text(PyObject* text) {
  Py_ssize_t n = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text, &n);
  if (!utf8) {
    PyErr_Clear();  // a str that cannot be encoded is no read id
    return std::nullopt;
  }
  auto id = parse_read_id(std::string_view(utf8, static_cast<size_t>(n)));
  if (!id) return std::nullopt;
  return *id;
}

}  // namespace

// True means refused, with the exception set; check_str_item has the opposite sense, where true
// means the item is good.
bool refuse_single_str(PyObject* o) {
  if (!PyUnicode_Check(o)) return false;
  raise_str_not_list();
  return true;
}

bool check_str_item(PyObject* item) {
  if (PyUnicode_Check(item)) return true;
  PyErr_Format(PyExc_TypeError, "read ids must be str, not %s", type_name(item).c_str());
  return false;
}

PyObject* no_attachment() { return raise(PyExc_ValueError, "call index_pod5 first"); }

PyObject* anchored_index_pod5(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Params<1> params{"index_pod5()", {"paths"}, 1};
  BoundArgs<1> a;
  if (!params.bind(args, kwargs, a)) return nullptr;
  return AnchoredReadsShell::with_exclusive(self, [&](AnchoredState& o) -> PyObject* {
    std::vector<std::string> paths;
    if (!convert("paths", [&] { return to_path_list(a[0], paths); })) return nullptr;

    FileOpenOptions options;
    options.prefetch = !mmap_open_prefetch_disabled();
    options.sidecar = per_file_sidecar_source();  // a bound .p5s sidecar gives each file its read index
    // The lock stays held; opening and indexing run on the worker pool.
    auto attached = attach_pod5_files(paths, o.set.read_ids(), options);
    // A failure returns before the assignment below, so the files attached earlier stay in use.
    if (!attached) return file_error_to_pyerr(attached.error());
    o.attachment = std::move(*attached);  // the previous files are released here
    return PyLong_FromSize_t(o.attachment->index.size());
  });
}

PyObject* anchored_storage_order(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Params<1> params{"storage_order()", {"read_ids"}, 1};
  BoundArgs<1> a;
  if (!params.bind(args, kwargs, a)) return nullptr;
  return AnchoredReadsShell::with_shared(self, [&](AnchoredState& o) -> PyObject* {
    std::vector<Ref> texts;
    // Converted before the attachment is looked at, so a wrong argument type is reported even when
    // index_pod5 has not been called.
    if (!convert("read_ids", [&] { return to_str_objects(a[0], texts); })) return nullptr;
    if (!o.attachment) return no_attachment();

    // Runs parallel to `texts`, with nullopt holding the place of an unparsable text.
    // storage_order answers with positions: an order of 2, 0 returns texts[2], then texts[0].
    std::vector<std::optional<ReadId>> ids;
    ids.reserve(texts.size());
    for (const Ref& text : texts) ids.push_back(parse_text(text.get()));
    return list_of(storage_order(*o.attachment, ids), [&](size_t at) {
      PyObject* text = texts[at].get();
      // The list needs a reference of its own, since `texts` gives up its references on return.
      Py_INCREF(text);
      return text;
    });
  });
}

PyObject* anchored_read_ids_with_signal(PyObject* self, void*) {
  return AnchoredReadsShell::with_shared(self, [&](AnchoredState& o) -> PyObject* {
    if (!o.attachment) return no_attachment();
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    // The result follows the order of the read set, not that of the files.
    for (const auto& read : o.set.reads) {
      if (!o.attachment->index.contains(read->read_id)) continue;
      Ref text = Ref::steal(str_from(read->read_id));
      // PyList_Append takes its own reference, so `text` still releases ours.
      if (!text || PyList_Append(list.get(), text.get()) < 0) return nullptr;
    }
    return list.release();
  });
}

}  // namespace marrowfin::py
