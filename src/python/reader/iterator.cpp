#include "python/reader/iterator.hpp"

#include <new>
#include <vector>

#include "core/pod5/reader/reads_batches.hpp"
#include "python/kit/entry.hpp"
#include "python/kit/types.hpp"
#include "python/records/read_data.hpp"
#include "python/reader/object.hpp"

namespace marrowfin::py {
namespace {

struct ReadIteratorObject {
  PyObject_HEAD UseState use;
  PyObject* reader;  // strong reference
  std::vector<ReadData> pending;
  size_t cursor;
  uint64_t batch_count;
  uint64_t next_batch;
};

PyTypeObject* iterator_type();

void iterator_dealloc(PyObject* self) {
  auto* it = reinterpret_cast<ReadIteratorObject*>(self);
  PyTypeObject* type = Py_TYPE(self);
  Py_XDECREF(it->reader);
  it->pending.~vector();
  reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
  Py_DECREF(reinterpret_cast<PyObject*>(type));
}

// Decodes one batch into `out`; failures leave the iterator on the next
// batch (bind and row errors) or on the same one (fetch errors).
PyObject* iterator_next(PyObject* self) {
  auto* it = reinterpret_cast<ReadIteratorObject*>(self);
  ExclusiveUse use(it->use);
  if (!use.acquire()) return nullptr;
  for (;;) {
    if (it->cursor < it->pending.size()) return new_read_data_object(std::move(it->pending[it->cursor++]));
    if (it->next_batch >= it->batch_count) return nullptr;  // StopIteration, every time

    auto* reader = reinterpret_cast<ReaderObject*>(it->reader);
    std::shared_ptr<arrow::RecordBatch> batch;
    {
      SharedUse reader_use(reader->use);
      if (!reader_use.acquire()) return nullptr;
      auto fetched = reads_batch(*reader->file, it->next_batch);
      if (!fetched) return pod5_error_to_pyerr(fetched.error());
      batch = std::move(*fetched);
    }
    ++it->next_batch;
    auto view = ReadsBatchView::bind(batch, /*alias_mode=*/false);
    if (!view) return pod5_error_to_pyerr(view.error());
    std::vector<ReadData> records;
    records.reserve(static_cast<size_t>(view->num_rows()));
    for (int64_t r = 0; r < view->num_rows(); ++r) {
      auto record = view->read_data(r);
      if (!record) return pod5_error_to_pyerr(record.error());
      records.push_back(std::move(*record));
    }
    if (auto intact = reader->file->unchanged(); !intact) return pod5_error_to_pyerr(intact.error());
    it->pending = std::move(records);
    it->cursor = 0;
  }
}

PyObject* iterator_self(PyObject* self) {
  auto* it = reinterpret_cast<ReadIteratorObject*>(self);
  SharedUse use(it->use);
  if (!use.acquire()) return nullptr;
  Py_INCREF(self);
  return self;
}

const char iterator_doc[] =
    "Iterator over reads in a POD5 file (Python protocol).\n\n"
    "Streams one batch at a time: each batch's rows are decoded once (columns\n"
    "resolved once per batch via `ReadsBatchView`, not per row) and yielded\n"
    "lazily, so a whole-file iteration never materializes more than one batch of\n"
    "`ReadData` at once.";

PyType_Slot iterator_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(iterator_dealloc)},
    {Py_tp_iter, MF_SLOT_UNARY(iterator_self)},
    {Py_tp_iternext, MF_SLOT_UNARY(iterator_next)},
    {Py_tp_doc, const_cast<char*>(iterator_doc)},
    {0, nullptr},
};

PyType_Spec iterator_spec = {"builtins.PyReadIterator", sizeof(ReadIteratorObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, iterator_slots};

PyTypeObject* iterator_type() {
  static PyTypeObject* type = nullptr;
  return make_type(type, iterator_spec);
}

}  // namespace

PyObject* new_read_iterator(PyObject* reader, const FileReader& file) {
  auto count = read_batch_count(file);
  if (!count) return pod5_error_to_pyerr(count.error());
  PyTypeObject* type = iterator_type();
  if (!type) return nullptr;
  PyObject* self = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc))(type, 0);
  if (!self) return nullptr;
  auto* it = reinterpret_cast<ReadIteratorObject*>(self);
  new (&it->use) UseState();
  new (&it->pending) std::vector<ReadData>();
  it->cursor = 0;
  it->batch_count = *count;
  it->next_batch = 0;
  Py_INCREF(reader);
  it->reader = reader;
  return self;
}

}  // namespace marrowfin::py
