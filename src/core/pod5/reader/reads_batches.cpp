#include "core/pod5/reader/reads_batches.hpp"

namespace marrowfin {

namespace {

Result<std::shared_ptr<arrow::RecordBatch>> load_reads_batch(const FileReader& file, uint64_t index) {
  MF_TRY_ASSIGN(const EmbeddedFile* entry, file.reads_table_entry());
  MF_TRY_ASSIGN(auto reader, file.open_embedded_table(*entry));
  auto count = static_cast<uint64_t>(reader->num_record_batches());
  if (index >= count) return fail(err::BatchIndexOutOfBounds{index, count});
  MF_TRY_ASSIGN(auto batch, read_record_batch(*reader, static_cast<int>(index)));
  if (!batch) return fail(err::BatchIndexOutOfBounds{index, count});
  return batch;
}

}  // namespace

Result<std::shared_ptr<arrow::RecordBatch>> reads_batch(const FileReader& file, uint64_t index) {
  return file.unless_changed(load_reads_batch(file, index));
}

Result<uint64_t> read_batch_count(const FileReader& file) {
  MF_TRY_ASSIGN(const EmbeddedFile* entry, file.reads_table_entry());
  MF_TRY_ASSIGN(auto reader, file.open_embedded_table(*entry));
  return static_cast<uint64_t>(reader->num_record_batches());
}

}  // namespace marrowfin
