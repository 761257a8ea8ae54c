/*
 * Streams the reads of a Reader to Python, decoding one batch of the reads table at a time.
 * new_read_iterator fixes the batch count and takes a reference to the Reader; each call of
 * iterator_next then hands out a decoded record, or loads the next batch when the current one is
 * used up. The Reader is in shared use just while a batch is fetched, not between calls, so other
 * methods can run in the middle of a loop.
 */
#include "python/reader/iterator.hpp"

#include <vector>

#include "core/pod5/reader/reads_batches.hpp"
#include "python/kit/entry.hpp"
#include "python/kit/ref.hpp"
#include "python/kit/shell.hpp"
#include "python/reader/object.hpp"
#include "python/records/read_data.hpp"

namespace marrowfin::py {
namespace {

// Records from `cursor` to the end of `pending` are still to be yielded; those before it have been
// moved out. `next_batch` runs from 0 to `batch_count` and names the batch to load next.
struct ReadIteratorState {
  Ref reader;  // the Reader, kept alive by the iterator
  std::vector<ReadData> pending;
  size_t cursor = 0;
  uint64_t batch_count = 0;
  uint64_t next_batch = 0;
};

using ReadIteratorShell = Shell<ReadIteratorState>;

// Decodes one batch into `out`; failures leave the iterator on the next
// batch (bind and row errors) or on the same one (fetch errors).
PyObject* iterator_next(PyObject* self) {
  // Exclusive use, because a call moves a record out and advances the cursor.
  return ReadIteratorShell::with_exclusive(self, [](ReadIteratorState& it) -> PyObject* {
    // Loops because a batch can have no rows: with batches of 2, 0 and 1 rows, the third call
    // loads batch 1, finds nothing, and goes on to batch 2.
    for (;;) {
      if (it.cursor < it.pending.size()) return new_read_data_object(std::move(it.pending[it.cursor++]));
      if (it.next_batch >= it.batch_count) return nullptr;  // StopIteration, every time

      const FileReader& file = *ReaderShell::value(it.reader.get()).file;
      const uint64_t batch_index = it.next_batch;
      std::shared_ptr<arrow::RecordBatch> batch;
      {
        SharedUse reader_use(ReaderShell::use(it.reader.get()));
        if (!reader_use.acquire()) return nullptr;
        auto fetched = reads_batch(file, batch_index);
        if (!fetched) return pod5_error_to_pyerr(fetched.error());
        batch = std::move(*fetched);
      }
      // Advanced before the batch is decoded, so a caller that catches a decoding error goes on
      // with the following batch instead of meeting the same one again. A fetch error returns
      // above this line, and the next call retries that batch.
      ++it.next_batch;
      auto view = ReadsBatchView::bind(batch, batch_index, /*alias_mode=*/false, file.run_lookup());
      if (!view) return pod5_error_to_pyerr(view.error());
      // Decoded into a local, so a bad row means that none of this batch's rows are yielded;
      // `pending` stays used up and the next call loads again.
      std::vector<ReadData> records;
      records.reserve(static_cast<size_t>(view->num_rows()));
      for (int64_t r = 0; r < view->num_rows(); ++r) {
        auto record = view->read_data(r);
        if (!record) return pod5_error_to_pyerr(record.error());
        record->origin = file.origin();
        records.push_back(std::move(*record));
      }
      // Checked after decoding and before a record is handed out, so rows read while the file was
      // changing are dropped with an error.
      if (auto intact = file.unchanged(); !intact) return pod5_error_to_pyerr(intact.error());
      it.pending = std::move(records);
      it.cursor = 0;
    }
  });
}

const char iterator_doc[] =
    "Iterator over reads in a POD5 file (Python protocol).\n\n"
    "Streams one batch at a time: each batch's rows are decoded once (columns\n"
    "resolved once per batch via `ReadsBatchView`, not per row) and yielded\n"
    "lazily, so a whole-file iteration never materializes more than one batch of\n"
    "`ReadData` at once.";

PyType_Slot iterator_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&ReadIteratorShell::dealloc)},
    {Py_tp_iter, MF_SLOT_UNARY(ReadIteratorShell::iter_self)},
    {Py_tp_iternext, MF_SLOT_UNARY(iterator_next)},
    {Py_tp_doc, const_cast<char*>(iterator_doc)},
    {0, nullptr},
};

// Python code cannot create this type by calling it. iterator_next relies on that, since it uses
// the Reader reference without a null check.
PyType_Spec iterator_spec = ReadIteratorShell::type_spec(
    "marrowfin.PyReadIterator", Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, iterator_slots);

}  // namespace

// Decodes nothing yet; the first batch is fetched by the first next(). With a batch count of 0
// that call ends the iteration.
PyObject* new_read_iterator(PyObject* reader, const FileReader& file) {
  auto count = read_batch_count(file);
  if (!count) return pod5_error_to_pyerr(count.error());
  ReadIteratorState state;
  state.reader = Ref::borrow(reader);
  state.batch_count = *count;
  return ReadIteratorShell::wrap(ReadIteratorShell::type(iterator_spec), std::move(state));
}

}  // namespace marrowfin::py
