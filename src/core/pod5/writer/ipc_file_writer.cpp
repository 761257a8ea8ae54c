/*
 * Produces an Arrow IPC file whose message bodies are laid out at 64 bytes, embedded at any
 * position of a larger output. Arrow builds each message as a payload; write_payload() passes it
 * through relay_body(), which patches the FlatBuffer metadata and adds filler buffers, and then
 * hands it to Arrow's payload file writer. That writer sees only EmbeddedFileSink, which counts
 * from zero and forwards the bytes to the real target. The calls must run open, dictionaries,
 * batches, finish, as ipc_file_in_memory() does for a whole file.
 */
#include "core/pod5/writer/ipc_file_writer.hpp"

#include <algorithm>
#include <cstring>

#include <arrow/io/memory.h>
#include <arrow/ipc/dictionary.h>

#include "core/pod5/arrow_pool.hpp"
#include "core/pod5/ipc/arrow_reader.hpp"

// Arrow's own file writer frames with 8-byte alignment whatever the options
// say (only metadata honours `alignment`) and takes block offsets from the
// sink's position. This writer drives Arrow's payload file writer (an
// internal Arrow API, checked against the pyarrow wheel this project builds
// with) over a sink that counts from the embedded file's start and widens the
// pad after the leading magic, and re-lays every body at 64 bytes,
// rewriting the buffer offsets and body length in the message metadata.

namespace marrowfin {
namespace {

constexpr int64_t kAlign = 64;
// One block of zeros serves both the 58-byte pad after the magic and the body fillers, which are
// at most 56 bytes.
constexpr uint8_t kZeros[kAlign] = {};

// For n of 0 or more: 100 to a multiple of 64 gives 128, while 64 and 0 stay as they are.
int64_t round_up(int64_t n, int64_t a) { return (n + a - 1) / a * a; }

// Reports a message that does not have the shape this code expects, as an Arrow Invalid error,
// instead of patching the wrong bytes.
Pod5Error layout_error(const char* what) {
  return Pod5Error(err::Arrow{ArrowError{static_cast<int>(arrow::StatusCode::Invalid),
                                         std::string("unexpected IPC message layout: ") + what}});
}

// Little-endian access to a FlatBuffer being patched, every read checked.
struct Patchable {
  uint8_t* data;
  size_t size;

  template <class T>
  Result<T> get(size_t pos) const {
    // Testing pos first keeps size - pos from wrapping below zero; pos + sizeof(T) could overflow.
    if (pos > size || sizeof(T) > size - pos) return std::unexpected(layout_error("read out of bounds"));
    T v;
    // memcpy, since pos need not be aligned for T.
    std::memcpy(&v, data + pos, sizeof v);
    return v;
  }
  template <class T>
  Status put(size_t pos, T v) {
    if (pos > size || sizeof(T) > size - pos) return std::unexpected(layout_error("write out of bounds"));
    std::memcpy(data + pos, &v, sizeof v);
    return ok();
  }
  // The position of field `slot` of the table at `table`, or 0 when absent.
  Result<size_t> field(size_t table, unsigned slot) const {
    // A table begins with a signed distance back to its vtable. The vtable holds its own size and
    // the table's size, two bytes each, then a two-byte offset per slot.
    MF_TRY_ASSIGN(int32_t back, get<int32_t>(table));
    int64_t vtable = static_cast<int64_t>(table) - back;
    if (vtable < 0) return std::unexpected(layout_error("vtable out of bounds"));
    MF_TRY_ASSIGN(uint16_t vt_size, get<uint16_t>(static_cast<size_t>(vtable)));
    // Vtables may end before the last slots. With a vt_size of 10, slot 2 needs 4 + 4 + 2 = 10
    // bytes and is there, while slot 3 needs 12 and counts as absent.
    if (4u + 2u * slot + 2u > vt_size) return size_t{0};
    MF_TRY_ASSIGN(uint16_t off, get<uint16_t>(static_cast<size_t>(vtable) + 4 + 2 * slot));
    return off == 0 ? size_t{0} : table + off;
  }
  // The table an offset field points at.
  Result<size_t> deref(size_t pos) const {
    // Offsets count from the field that holds them: 12 stored at position 40 leads to 52. The
    // result is not checked here; the next get() or put() does that.
    MF_TRY_ASSIGN(uint32_t rel, get<uint32_t>(pos));
    return pos + rel;
  }
};

// Message: version 0, header_type 1, header 2, bodyLength 3.
// DictionaryBatch: id 0, data 1. RecordBatch: length 0, nodes 1, buffers 2.
constexpr uint8_t kHeaderDictionaryBatch = 2;
constexpr uint8_t kHeaderRecordBatch = 3;

// Re-lays the body of a record or dictionary batch; other messages, such as the schema, pass
// unchanged. The payload is replaced only at the end, so an error leaves it as it was.
Status relay_body(arrow::ipc::IpcPayload& payload) {
  if (payload.type != arrow::ipc::MessageType::RECORD_BATCH &&
      payload.type != arrow::ipc::MessageType::DICTIONARY_BATCH)
    return ok();
  // The patches go into a copy, because the payload's own metadata buffer is not this function's
  // to modify.
  auto copied = arrow::AllocateBuffer(payload.metadata->size(), arrow_pool());
  if (!copied.ok()) return std::unexpected(arrow_error(copied.status()));
  std::shared_ptr<arrow::Buffer> meta = std::move(*copied);
  std::memcpy(meta->mutable_data(), payload.metadata->data(), payload.metadata->size());
  Patchable fb{meta->mutable_data(), static_cast<size_t>(meta->size())};

  // A FlatBuffer opens with the offset of its root table, here the Message.
  MF_TRY_ASSIGN(uint32_t root_rel, fb.get<uint32_t>(0));
  size_t root = root_rel;
  MF_TRY_ASSIGN(size_t type_pos, fb.field(root, 1));
  MF_TRY_ASSIGN(size_t header_pos, fb.field(root, 2));
  MF_TRY_ASSIGN(size_t body_len_pos, fb.field(root, 3));
  if (type_pos == 0 || header_pos == 0) return std::unexpected(layout_error("message without header"));
  MF_TRY_ASSIGN(uint8_t header_type, fb.get<uint8_t>(type_pos));
  MF_TRY_ASSIGN(size_t batch, fb.deref(header_pos));
  if (header_type == kHeaderDictionaryBatch) {
    // A dictionary batch wraps an ordinary record batch in its data field, so from here on `batch`
    // means that inner table.
    MF_TRY_ASSIGN(size_t data_pos, fb.field(batch, 1));
    if (data_pos == 0) return std::unexpected(layout_error("dictionary without data"));
    MF_TRY_ASSIGN(batch, fb.deref(data_pos));
  } else if (header_type != kHeaderRecordBatch) {
    return std::unexpected(layout_error("not a batch"));
  }
  MF_TRY_ASSIGN(size_t buffers_pos, fb.field(batch, 2));
  uint32_t count = 0;
  size_t vec = 0;
  if (buffers_pos != 0) {
    MF_TRY_ASSIGN(vec, fb.deref(buffers_pos));
    MF_TRY_ASSIGN(count, fb.get<uint32_t>(vec));
  }
  // The loop indexes body_buffers by the metadata's count, so the two must agree. An absent vector
  // counts as 0.
  if (count != payload.body_buffers.size()) return std::unexpected(layout_error("buffer count"));

  static const auto zeros = std::make_shared<arrow::Buffer>(kZeros, kAlign);
  std::vector<std::shared_ptr<arrow::Buffer>> body;
  body.reserve(2 * count);
  int64_t offset = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // The vector is a 4-byte count followed by 16-byte entries, offset first and length at +8, so
    // entry 2 starts at vec + 36.
    size_t at = vec + 4 + 16 * size_t{i};
    MF_TRY_ASSIGN(int64_t length, fb.get<int64_t>(at + 8));
    const auto& buffer = payload.body_buffers[i];
    if (length != (buffer ? buffer->size() : 0)) return std::unexpected(layout_error("buffer length"));
    MF_TRY(fb.put<int64_t>(at, offset));
    body.push_back(buffer);
    // Arrow pads each buffer to 8; the rest of the way to 64 is ours.
    int64_t extra = round_up(length, kAlign) - round_up(length, 8);
    if (extra > 0) body.push_back(arrow::SliceBuffer(zeros, 0, extra));
    offset += round_up(length, kAlign);
  }
  // FlatBuffers may omit a field that holds its default, so a missing body length is accepted only
  // for an empty body.
  if (body_len_pos != 0) {
    MF_TRY(fb.put<int64_t>(body_len_pos, offset));
  } else if (offset != 0) {
    return std::unexpected(layout_error("no body length"));
  }
  payload.metadata = std::move(meta);
  payload.body_buffers = std::move(body);
  // Must equal the sum of the padded buffers, since it tells a reader where the body ends.
  payload.body_length = offset;
  payload.raw_body_length = offset;
  return ok();
}

}  // namespace

// Presents the embedded file to Arrow: positions count from where the file
// starts in the target, and the 2-byte pad after the leading "ARROW1" is
// widened to 58 bytes so the schema message starts at 64.
class EmbeddedFileSink final : public arrow::io::OutputStream {
 public:
  // The target is borrowed, not owned.
  explicit EmbeddedFileSink(arrow::io::OutputStream* target) : target_(target) {}

  arrow::Status Write(const void* data, int64_t nbytes) override {
    // Recognizes the pad as a 2-byte write right after the 6-byte magic. This rests on Arrow
    // issuing the two as separate writes; open() checks the resulting position.
    if (written_ == 6 && nbytes == 2 && !widened_) {
      widened_ = true;
      ARROW_RETURN_NOT_OK(target_->Write(kZeros, 58));
      written_ += 58;
      return arrow::Status::OK();
    }
    ARROW_RETURN_NOT_OK(target_->Write(data, nbytes));
    written_ += nbytes;
    return arrow::Status::OK();
  }
  using arrow::io::OutputStream::Write;
  // Closes only this view; the target stays open for whatever follows the embedded file.
  arrow::Status Close() override {
    closed_ = true;
    return arrow::Status::OK();
  }
  // Arrow takes its block offsets from here, which makes them independent of the target's
  // position.
  arrow::Result<int64_t> Tell() const override { return written_; }
  bool closed() const override { return closed_; }

 private:
  arrow::io::OutputStream* target_;
  int64_t written_ = 0;
  bool widened_ = false;
  bool closed_ = false;
};

arrow::ipc::IpcWriteOptions aligned_ipc_options() {
  auto o = arrow::ipc::IpcWriteOptions::Defaults();
  o.memory_pool = arrow_pool();
  o.alignment = static_cast<int32_t>(kAlign);
  o.metadata_version = arrow::ipc::MetadataVersion::V5;
  o.write_legacy_ipc_format = false;
  o.codec = nullptr;
  o.emit_dictionary_deltas = false;
  o.use_threads = false;
  return o;
}

// Defaulted here because the header only forward-declares EmbeddedFileSink, and unique_ptr needs
// the full type to destroy it. A move keeps the sink's heap address, so the pointer held by
// payloads_ stays valid.
IpcFileWriter::IpcFileWriter(IpcFileWriter&&) noexcept = default;
IpcFileWriter& IpcFileWriter::operator=(IpcFileWriter&&) noexcept = default;
IpcFileWriter::~IpcFileWriter() = default;

Result<IpcFileWriter> IpcFileWriter::open(arrow::io::OutputStream* target, std::shared_ptr<arrow::Schema> schema) {
  IpcFileWriter w;
  w.schema_ = std::move(schema);
  w.sink_ = std::make_unique<EmbeddedFileSink>(target);
  auto options = aligned_ipc_options();
  auto made = arrow::ipc::internal::MakePayloadFileWriter(w.sink_.get(), w.schema_, options);
  if (!made.ok()) return std::unexpected(arrow_error(made.status()));
  w.payloads_ = std::move(*made);
  if (auto s = w.payloads_->Start(); !s.ok()) return std::unexpected(arrow_error(s));
  // Anything but 64 means the sink did not catch the pad, and the schema message would start at
  // the wrong offset.
  if (*w.sink_->Tell() != kAlign) return std::unexpected(layout_error("leading magic"));

  arrow::ipc::DictionaryFieldMapper mapper(*w.schema_);
  arrow::ipc::IpcPayload payload;
  if (auto s = arrow::ipc::GetSchemaPayload(*w.schema_, options, mapper, &payload); !s.ok())
    return std::unexpected(arrow_error(s));
  MF_TRY(w.write_payload(std::move(payload)));
  return w;
}

// Schema, dictionaries and batches all go through here, so none reaches the file without
// relay_body().
Status IpcFileWriter::write_payload(arrow::ipc::IpcPayload&& payload) {
  MF_TRY(relay_body(payload));
  if (auto s = payloads_->WritePayload(payload); !s.ok()) return std::unexpected(arrow_error(s));
  return ok();
}

Status IpcFileWriter::write_dictionary(int64_t id, const std::shared_ptr<arrow::Array>& values) {
  arrow::ipc::IpcPayload payload;
  if (auto s = arrow::ipc::GetDictionaryPayload(id, values, aligned_ipc_options(), &payload); !s.ok())
    return std::unexpected(arrow_error(s));
  return write_payload(std::move(payload));
}

Status IpcFileWriter::write_batch(const arrow::RecordBatch& batch) {
  arrow::ipc::IpcPayload payload;
  // The payload carries only the indices of dictionary-encoded columns; their values must already
  // have gone out through write_dictionary().
  if (auto s = arrow::ipc::GetRecordBatchPayload(batch, aligned_ipc_options(), &payload); !s.ok())
    return std::unexpected(arrow_error(s));
  return write_payload(std::move(payload));
}

Status IpcFileWriter::finish() {
  if (auto s = payloads_->Close(); !s.ok()) return std::unexpected(arrow_error(s));
  return ok();
}

Result<std::shared_ptr<arrow::Buffer>> ipc_file_in_memory(
    const std::shared_ptr<arrow::Schema>& schema,
    const std::vector<std::pair<int64_t, std::shared_ptr<arrow::Array>>>& dictionaries,
    const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches, int64_t capacity_hint) {
  // The floor of 4096 also covers the default hint of 0.
  auto stream = arrow::io::BufferOutputStream::Create(std::max<int64_t>(capacity_hint, 4096), arrow_pool());
  if (!stream.ok()) return std::unexpected(arrow_error(stream.status()));
  MF_TRY_ASSIGN(IpcFileWriter writer, IpcFileWriter::open(stream->get(), schema));
  for (const auto& [id, values] : dictionaries) MF_TRY(writer.write_dictionary(id, values));
  for (const auto& b : batches) MF_TRY(writer.write_batch(*b));
  MF_TRY(writer.finish());
  // Taken only after writer.finish(), so the buffer includes the IPC footer.
  auto bytes = (*stream)->Finish();
  if (!bytes.ok()) return std::unexpected(arrow_error(bytes.status()));
  return std::move(*bytes);
}

}  // namespace marrowfin
