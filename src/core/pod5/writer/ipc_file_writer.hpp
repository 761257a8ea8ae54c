// An Arrow IPC file (the file format, with footer) written with 64-byte
// alignment: "ARROW1" and 58 zero bytes, so the schema message starts at
// offset 64; every message's metadata and every body buffer padded to a
// multiple of 64; metadata version V5 with the 0xFFFFFFFF continuation
// marker; no buffer compression; block offsets counted from the start of the
// IPC file itself, wherever it sits in the output.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <arrow/buffer.h>
#include <arrow/io/interfaces.h>
#include <arrow/ipc/writer.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include "core/util/result.hpp"

namespace marrowfin {

class EmbeddedFileSink;

// The options every written table uses.
arrow::ipc::IpcWriteOptions aligned_ipc_options();

class IpcFileWriter {
 public:
  // Writes the leading magic and the schema message at `target`'s current
  // position. `target` must outlive the writer. Errors: Pod5Error::Arrow.
  static Result<IpcFileWriter> open(arrow::io::OutputStream* target, std::shared_ptr<arrow::Schema> schema);

  IpcFileWriter(IpcFileWriter&&) noexcept;
  IpcFileWriter& operator=(IpcFileWriter&&) noexcept;
  ~IpcFileWriter();

  // A dictionary batch for the dictionary-encoded field numbered `id` (ids
  // follow the schema's dictionary fields in order, from 0). Written once per
  // field, before the first record batch that uses it.
  Status write_dictionary(int64_t id, const std::shared_ptr<arrow::Array>& values);
  Status write_batch(const arrow::RecordBatch& batch);
  // The end-of-stream marker, the IPC footer and the trailing magic.
  Status finish();

  const std::shared_ptr<arrow::Schema>& schema() const { return schema_; }

 private:
  IpcFileWriter() = default;
  Status write_payload(arrow::ipc::IpcPayload&& payload);

  std::shared_ptr<arrow::Schema> schema_;
  std::unique_ptr<EmbeddedFileSink> sink_;
  std::unique_ptr<arrow::ipc::internal::IpcPayloadWriter> payloads_;
};

// A complete IPC file in memory: dictionaries (id, values) first, then the
// batches. `capacity_hint`: the expected size, allocated up front so that a
// large file is not copied while its buffer grows.
Result<std::shared_ptr<arrow::Buffer>> ipc_file_in_memory(
    const std::shared_ptr<arrow::Schema>& schema,
    const std::vector<std::pair<int64_t, std::shared_ptr<arrow::Array>>>& dictionaries,
    const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches, int64_t capacity_hint = 0);

}  // namespace marrowfin
