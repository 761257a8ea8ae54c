/*
 * Cuts a record-batch message into its Message FlatBuffer and its body, and lists the body ranges
 * its buffers take. split_batch_message comes first; its metadata goes to read_buffer_list, and an
 * entry from that list goes to BatchMessage::buffer for the bytes. Entries are not checked against
 * the body before that last step. Broken framing is an error, while an absent buffer list is an
 * empty result.
 */
#include "core/pod5/ipc/batch_message.hpp"

namespace marrowfin {
namespace {

constexpr uint64_t kBufferSize = 16;

}  // namespace

Result<IpcBytes> BatchMessage::buffer(IpcBuffer buffer) const {
  return body.slice(static_cast<uint64_t>(buffer.offset), static_cast<uint64_t>(buffer.length));
}

Result<BatchMessage> split_batch_message(const IpcBlock& block, IpcBytes table) {
  // Signed lengths are added in two's complement: a negative sum becomes a
  // huge length that fails the range check.
  uint64_t length = static_cast<uint64_t>(block.body_length) +
                    static_cast<uint64_t>(static_cast<int64_t>(block.metadata_length));
  uint64_t offset = static_cast<uint64_t>(block.offset);
  uint64_t end;
  if (__builtin_add_overflow(offset, length, &end) || end > table.size()) {
    return ipc_error("Batch range out of bounds");
  }
  IpcBytes message(table.data() + offset, length);

  MF_TRY_ASSIGN(int32_t first, message.i32(0));
  uint64_t prefix = 4;
  uint64_t size;
  if (first == -1) {
    MF_TRY_ASSIGN(int32_t declared, message.i32(4));
    prefix = 8;
    size = static_cast<uint64_t>(static_cast<int64_t>(declared));
  } else {
    // A negative word other than -1 becomes size 0, which the checks below refuse.
    size = first < 0 ? 0 : static_cast<uint64_t>(first);
  }
  uint64_t meta_len;
  if (__builtin_add_overflow(prefix, size, &meta_len)) return ipc_error("Metadata length overflow");
  // Metadata is padded to a multiple of 8; a padded end beyond 64 bits is
  // beyond the message too.
  if (meta_len > UINT64_MAX - 7 || ((meta_len + 7) & ~uint64_t{7}) > length) {
    return ipc_error("Batch body out of bounds");
  }
  // With a marker and a declared size of 250, meta_len is 258: the metadata is 250 bytes from 8,
  // and the body starts at 264.
  uint64_t meta_end = (meta_len + 7) & ~uint64_t{7};
  if (meta_len > length) return ipc_error("slice out of bounds");
  if (static_cast<uint32_t>(size) <= 3) return ipc_error("Metadata too small");
  return BatchMessage{IpcBytes(message.data() + prefix, size),
                      IpcBytes(message.data() + meta_end, length - meta_end)};
}

Result<std::vector<IpcBuffer>> read_buffer_list(IpcBytes meta) {
  std::vector<IpcBuffer> buffers;
  MF_TRY_ASSIGN(uint64_t root, meta.root_table("Invalid root offset"));
  MF_TRY_ASSIGN(uint64_t vtable, meta.flatbuffer_offset(root));
  if (vtable + 10 > meta.size()) return ipc_error("Invalid vtable");
  MF_TRY_ASSIGN(uint16_t header_slot, meta.u16(FlatView::slot_position(vtable, ipc_field::kMessageHeader)));
  if (header_slot == 0) return buffers;

  // The stored offset counts from its own slot, not from the table's start.
  uint64_t slot_pos = root + header_slot;
  MF_TRY_ASSIGN(uint32_t rel, meta.u32(slot_pos));
  uint64_t batch = slot_pos + rel;
  MF_TRY_ASSIGN(uint64_t batch_vtable, meta.flatbuffer_offset(batch));
  if (batch_vtable + 8 > meta.size()) return ipc_error("RecordBatch vtable too small");
  MF_TRY_ASSIGN(uint16_t vt_size, meta.u16(batch_vtable));
  // A vtable holds 4 bytes of sizes, then 2 per field, so one under 10 bytes ends before the third
  // field, the buffers.
  if (vt_size < 10) return buffers;
  MF_TRY_ASSIGN(uint16_t buffers_slot,
                meta.u16(FlatView::slot_position(batch_vtable, ipc_field::kRecordBatchBuffers)));
  if (buffers_slot == 0) return buffers;
  auto vec = meta.view().struct_vector(batch + buffers_slot, kBufferSize);
  if (!vec) return buffers;
  // Only the entries that lie wholly inside the metadata are read.
  const uint64_t n = meta.view().elements_within(*vec, kBufferSize);
  // The count is bounded by the bytes present: a claimed 1000 entries with 40 bytes left gives 2,
  // so a false length cannot force a huge allocation.
  buffers.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    IpcBuffer b;
    MF_TRY_ASSIGN(b.offset, meta.i64(vec->at(i)));
    MF_TRY_ASSIGN(b.length, meta.i64(vec->at(i) + 8));
    buffers.push_back(b);
  }
  return buffers;
}

}  // namespace marrowfin
