#include "python/dataset/iterator.hpp"

#include <memory>
#include <new>

#include <arrow/record_batch.h>

#include "core/pod5/reader/reads_batches.hpp"
#include "python/dataset/object.hpp"
#include "python/kit/entry.hpp"
#include "python/kit/errors.hpp"
#include "python/kit/types.hpp"
#include "python/records/read_data.hpp"

namespace marrowfin::py {
namespace {

struct DatasetReadIteratorObject {
  PyObject_HEAD UseState use;
  std::shared_ptr<arrow::RecordBatch> current_batch;
  PyObject* dataset_reader;  // strong reference
  uint64_t file_index;
  uint64_t batch_count;  // of the current file, once batch_count_known
  uint64_t batch_index;  // next batch to load
  uint64_t row_index;    // next row of current_batch
  uint64_t row_count;
  bool batch_count_known;
};

void iterator_dealloc(PyObject* self) {
  auto* it = reinterpret_cast<DatasetReadIteratorObject*>(self);
  PyTypeObject* type = Py_TYPE(self);
  it->current_batch.~shared_ptr();
  Py_XDECREF(it->dataset_reader);
  reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
  Py_DECREF(reinterpret_cast<PyObject*>(type));
}

// Decodes one row per call by column name. A failed load leaves the state
// as it was (the next call tries again); a failed row counts as consumed.
PyObject* iterator_next(PyObject* self) {
  auto* it = reinterpret_cast<DatasetReadIteratorObject*>(self);
  ExclusiveUse use(it->use);
  if (!use.acquire()) return nullptr;
  auto* owner = reinterpret_cast<DatasetReaderObject*>(it->dataset_reader);
  SharedUse owner_use(owner->use);
  if (!owner_use.acquire()) return nullptr;
  const std::vector<DatasetFile>& files = owner->dataset->files();
  for (;;) {
    if (it->row_index < it->row_count) {
      int64_t row = static_cast<int64_t>(it->row_index++);
      const FileReader& file = *files[it->file_index].reader;
      auto record = file.unless_changed(decode_read_row(*it->current_batch, row, /*alias_mode=*/true));
      if (!record) return pod5_error_to_pyerr(record.error());
      return new_read_data_object(std::move(*record));
    }
    if (it->file_index >= files.size()) return nullptr;  // StopIteration, every time
    const FileReader& file = *files[it->file_index].reader;
    if (!it->batch_count_known) {
      auto count = read_batch_count(file);
      if (!count) return pod5_error_to_pyerr(count.error());
      it->batch_count = *count;
      it->batch_index = 0;
      it->batch_count_known = true;
    }
    if (it->batch_index < it->batch_count) {
      auto batch = reads_batch(file, it->batch_index);
      if (!batch) return pod5_error_to_pyerr(batch.error());
      it->current_batch = std::move(*batch);
      it->row_count = it->current_batch ? static_cast<uint64_t>(it->current_batch->num_rows()) : 0;
      it->row_index = 0;
      ++it->batch_index;
      continue;
    }
    ++it->file_index;
    it->batch_count_known = false;
  }
}

PyObject* iterator_self(PyObject* self) {
  auto* it = reinterpret_cast<DatasetReadIteratorObject*>(self);
  SharedUse use(it->use);
  if (!use.acquire()) return nullptr;
  Py_INCREF(self);
  return self;
}

PyType_Slot iterator_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(iterator_dealloc)},
    {Py_tp_iter, MF_SLOT_UNARY(iterator_self)},
    {Py_tp_iternext, MF_SLOT_UNARY(iterator_next)},
    {Py_tp_doc, const_cast<char*>("Streaming iterator over reads across every file in a dataset.")},
    {0, nullptr},
};

PyType_Spec iterator_spec = {"builtins.PyDatasetReadIterator", sizeof(DatasetReadIteratorObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, iterator_slots};

PyTypeObject* iterator_type() {
  static PyTypeObject* type = nullptr;
  return make_type(type, iterator_spec);
}

}  // namespace

PyObject* new_dataset_read_iterator(PyObject* dataset_reader) {
  PyTypeObject* type = iterator_type();
  if (!type) return nullptr;
  PyObject* self = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc))(type, 0);
  if (!self) return nullptr;
  auto* it = reinterpret_cast<DatasetReadIteratorObject*>(self);
  new (&it->use) UseState();
  new (&it->current_batch) std::shared_ptr<arrow::RecordBatch>();
  Py_INCREF(dataset_reader);
  it->dataset_reader = dataset_reader;
  it->file_index = 0;
  it->batch_count = 0;
  it->batch_index = 0;
  it->row_index = 0;
  it->row_count = 0;
  it->batch_count_known = false;
  return self;
}

}  // namespace marrowfin::py
