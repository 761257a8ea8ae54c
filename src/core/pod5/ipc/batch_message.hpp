// The framing of one record-batch message of an IPC file, read straight from
// the mapped bytes: its prefix, its Message FlatBuffer and the buffer list of
// the RecordBatch header, and the body those buffers point into. Nothing is
// decoded beyond that; the caller knows what the buffers hold.
#pragma once

#include <cstdint>
#include <vector>

#include "core/pod5/ipc/native_reader.hpp"
#include "core/util/result.hpp"

namespace marrowfin {

// One entry of a RecordBatch's `buffers` vector: a range of the body.
struct IpcBuffer {
  int64_t offset = 0;
  int64_t length = 0;
};

// The Message FlatBuffer and body of a batch message (continuation or legacy
// prefix, metadata padded to 8 bytes).
struct BatchMessage {
  IpcBytes metadata;
  IpcBytes body;

  // The body's bytes of `buffer`, which must lie inside the body.
  Result<IpcBytes> buffer(IpcBuffer buffer) const;
};

// Splits the message of `block` in `table` (the whole IPC file's bytes).
Result<BatchMessage> split_batch_message(const IpcBlock& block, IpcBytes table);

// The RecordBatch's `buffers` vector in the Message FlatBuffer `meta`;
// fewer entries (possibly none) when the vector is missing or cut short.
Result<std::vector<IpcBuffer>> read_buffer_list(IpcBytes meta);

}  // namespace marrowfin
