#include "python/dataset/iterator.hpp"

#include <memory>

#include <arrow/record_batch.h>

#include "core/pod5/reader/reads_batches.hpp"
#include "python/dataset/object.hpp"
#include "python/kit/entry.hpp"
#include "python/kit/errors.hpp"
#include "python/kit/ref.hpp"
#include "python/kit/shell.hpp"
#include "python/records/read_data.hpp"

namespace marrowfin::py {
namespace {

// Members end in reverse order: the batch before the reader it came from.
struct DatasetReadIteratorState {
  Ref dataset_reader;  // the DatasetReader, kept alive by the iterator
  std::shared_ptr<arrow::RecordBatch> current_batch;
  uint64_t file_index = 0;
  uint64_t batch_count = 0;  // of the current file, once batch_count_known
  uint64_t batch_index = 0;  // next batch to load (current_batch is the one before)
  uint64_t row_index = 0;    // next row of current_batch
  uint64_t row_count = 0;
  bool batch_count_known = false;
};

using DatasetReadIteratorShell = Shell<DatasetReadIteratorState>;

// Decodes one row per call by column name. A failed load leaves the state
// as it was (the next call tries again); a failed row counts as consumed.
PyObject* iterator_next(PyObject* self) {
  return DatasetReadIteratorShell::with_exclusive(self, [](DatasetReadIteratorState& it) -> PyObject* {
    PyObject* owner = it.dataset_reader.get();
    SharedUse owner_use(DatasetReaderShell::use(owner));
    if (!owner_use.acquire()) return nullptr;
    const Dataset& dataset = *DatasetReaderShell::value(owner).dataset;
    const std::vector<DatasetFile>& files = dataset.files();
    for (;;) {
      if (it.row_index < it.row_count) {
        int64_t row = static_cast<int64_t>(it.row_index++);
        const FileReader& file = *files[it.file_index].reader;
        auto record = file.unless_changed(decode_read_row(*it.current_batch, it.batch_index - 1, row,
                                                          /*alias_mode=*/true, file.run_lookup()));
        if (!record) return pod5_error_to_pyerr(in_dataset_file(record.error(), files[it.file_index].path));
        record->origin = file.origin();
        record->run_info_index = dataset.dataset_run_index(it.file_index, record->run_info_index);
        return new_read_data_object(std::move(*record));
      }
      if (it.file_index >= files.size()) return nullptr;  // StopIteration, every time
      const FileReader& file = *files[it.file_index].reader;
      if (!it.batch_count_known) {
        auto count = read_batch_count(file);
        if (!count) return pod5_error_to_pyerr(in_dataset_file(count.error(), files[it.file_index].path));
        it.batch_count = *count;
        it.batch_index = 0;
        it.batch_count_known = true;
      }
      if (it.batch_index < it.batch_count) {
        auto batch = reads_batch(file, it.batch_index);
        if (!batch) return pod5_error_to_pyerr(in_dataset_file(batch.error(), files[it.file_index].path));
        it.current_batch = std::move(*batch);
        it.row_count = it.current_batch ? static_cast<uint64_t>(it.current_batch->num_rows()) : 0;
        it.row_index = 0;
        ++it.batch_index;
        continue;
      }
      ++it.file_index;
      it.batch_count_known = false;
    }
  });
}

PyType_Slot iterator_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&DatasetReadIteratorShell::dealloc)},
    {Py_tp_iter, MF_SLOT_UNARY(DatasetReadIteratorShell::iter_self)},
    {Py_tp_iternext, MF_SLOT_UNARY(iterator_next)},
    {Py_tp_doc, const_cast<char*>("Streaming iterator over reads across every file in a dataset.")},
    {0, nullptr},
};

PyType_Spec iterator_spec = DatasetReadIteratorShell::type_spec(
    "marrowfin.PyDatasetReadIterator", Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, iterator_slots);

}  // namespace

PyObject* new_dataset_read_iterator(PyObject* dataset_reader) {
  DatasetReadIteratorState state;
  state.dataset_reader = Ref::borrow(dataset_reader);
  return DatasetReadIteratorShell::wrap(DatasetReadIteratorShell::type(iterator_spec), std::move(state));
}

}  // namespace marrowfin::py
