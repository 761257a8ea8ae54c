// Builders for Arrow IPC test files: real ones written by Arrow's own IPC
// file writer, and hand-made ones whose every byte the test controls.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/api.h>
#include <flatbuffers/flatbuffers.h>

#include "core/util/read_id.hpp"

namespace ipc_test {

using Bytes = std::vector<uint8_t>;

inline void append(Bytes& out, const void* p, size_t n) {
  auto* b = static_cast<const uint8_t*>(p);
  out.insert(out.end(), b, b + n);
}

template <class T>
void put(Bytes& out, T v) {
  append(out, &v, sizeof v);
}

inline void pad8(Bytes& out) {
  while (out.size() % 8) out.push_back(0);
}

// Little-endian 32-bit words, for hand-made headers and footers.
inline Bytes words(std::initializer_list<uint32_t> ws) {
  Bytes b;
  for (uint32_t w : ws) put<uint32_t>(b, w);
  return b;
}

inline Bytes write_ipc_file(const std::shared_ptr<arrow::Schema>& schema,
                            const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches) {
  auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
  auto writer = arrow::ipc::MakeFileWriter(sink, schema).ValueOrDie();
  for (const auto& b : batches) EXPECT_TRUE(writer->WriteRecordBatch(*b).ok());
  EXPECT_TRUE(writer->Close().ok());
  auto buffer = sink->Finish().ValueOrDie();
  return Bytes(buffer->data(), buffer->data() + buffer->size());
}

// One int32 column; batch i has rows[i] rows.
inline Bytes int_table(const std::vector<int64_t>& rows) {
  auto schema = arrow::schema({arrow::field("x", arrow::int32())});
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  for (int64_t n : rows) {
    arrow::Int32Builder b;
    for (int64_t i = 0; i < n; ++i) EXPECT_TRUE(b.Append(static_cast<int32_t>(i)).ok());
    batches.push_back(arrow::RecordBatch::Make(schema, n, {b.Finish().ValueOrDie()}));
  }
  return write_ipc_file(schema, batches);
}

// One row of a signal table as the test wrote it.
struct Chunk {
  marrowfin::ReadId id;
  Bytes vbz;                 // the stored bytes of the VBZ form
  std::vector<int16_t> raw;  // the samples of the raw form
  uint32_t samples = 0;
};

inline marrowfin::ReadId test_id(uint32_t n) {
  marrowfin::ReadId id;
  for (int i = 0; i < 16; ++i) id.bytes[i] = static_cast<uint8_t>(n * 31 + i * 7 + 1);
  std::memcpy(id.bytes.data(), &n, 4);
  return id;
}

// Chunks for batches of the given sizes, numbered across the table: chunk k
// has id test_id(k), k + 1 samples and distinct bytes.
inline std::vector<std::vector<Chunk>> make_chunks(const std::vector<int>& sizes) {
  std::vector<std::vector<Chunk>> out;
  uint32_t k = 0;
  for (int n : sizes) {
    out.emplace_back();
    for (int i = 0; i < n; ++i, ++k) {
      Chunk c;
      c.id = test_id(k);
      c.samples = k + 1;
      for (uint32_t j = 0; j < k % 5 + 3; ++j) c.vbz.push_back(static_cast<uint8_t>(k * 13 + j));
      for (uint32_t j = 0; j <= k; ++j) c.raw.push_back(static_cast<int16_t>(k * 100 - j));
      out.back().push_back(std::move(c));
    }
  }
  return out;
}

// A signal table in the POD5 layout: read_id fixed_size_binary(16), signal
// large_binary (VBZ) or large_list<int16> (raw), samples uint32.
inline Bytes signal_table(const std::vector<std::vector<Chunk>>& batches, bool raw) {
  auto signal_type = raw ? arrow::large_list(arrow::int16()) : arrow::large_binary();
  auto schema =
      arrow::schema({arrow::field("read_id", arrow::fixed_size_binary(16)),
                     arrow::field("signal", signal_type), arrow::field("samples", arrow::uint32())});
  std::vector<std::shared_ptr<arrow::RecordBatch>> out;
  for (const auto& chunks : batches) {
    arrow::FixedSizeBinaryBuilder ids(arrow::fixed_size_binary(16));
    arrow::LargeBinaryBuilder vbz;
    arrow::LargeListBuilder list(arrow::default_memory_pool(), std::make_shared<arrow::Int16Builder>());
    auto* values = static_cast<arrow::Int16Builder*>(list.value_builder());
    arrow::UInt32Builder samples;
    for (const Chunk& c : chunks) {
      EXPECT_TRUE(ids.Append(c.id.bytes.data()).ok());
      if (raw) {
        EXPECT_TRUE(list.Append().ok());
        EXPECT_TRUE(values->AppendValues(c.raw).ok());
      } else {
        EXPECT_TRUE(vbz.Append(c.vbz.data(), static_cast<int64_t>(c.vbz.size())).ok());
      }
      EXPECT_TRUE(samples.Append(c.samples).ok());
    }
    std::shared_ptr<arrow::Array> signal = raw ? list.Finish().ValueOrDie() : vbz.Finish().ValueOrDie();
    std::vector<std::shared_ptr<arrow::Array>> columns = {ids.Finish().ValueOrDie(), signal,
                                                          samples.Finish().ValueOrDie()};
    out.push_back(arrow::RecordBatch::Make(schema, static_cast<int64_t>(chunks.size()), columns));
  }
  return write_ipc_file(schema, out);
}

// ---------------------------------------------------------------------------
// Hand-made messages and footers
// ---------------------------------------------------------------------------

struct BufferSpec {
  int64_t offset;
  int64_t length;
};

struct MessageSpec {
  std::optional<int64_t> length = {};  // the RecordBatch `length`; nullopt leaves the field out
  std::vector<BufferSpec> buffers = {};
  bool has_buffers = true;
  bool has_header = true;
  bool legacy = false;  // metadata length without the FF FF FF FF marker
  Bytes body = {};
};

// A record-batch message: prefix, Message FlatBuffer padded to 8, body.
struct Message {
  Bytes bytes;
  int32_t metadata_length = 0;  // prefix + padded FlatBuffer
  int64_t body_length = 0;
};

inline Message batch_message(const MessageSpec& spec) {
  flatbuffers::FlatBufferBuilder fbb;
  flatbuffers::Offset<void> header;
  if (spec.has_header) {
    flatbuffers::Offset<flatbuffers::Vector<const BufferSpec*>> buffers;
    if (spec.has_buffers) buffers = fbb.CreateVectorOfStructs(spec.buffers.data(), spec.buffers.size());
    auto start = fbb.StartTable();
    if (spec.length) fbb.AddElement<int64_t>(4, *spec.length);  // stored even when 0
    if (spec.has_buffers) fbb.AddOffset(8, buffers);
    header = flatbuffers::Offset<void>(fbb.EndTable(start));
  }
  auto start = fbb.StartTable();
  fbb.AddElement<int16_t>(4, 4, 0);  // version V5
  fbb.AddElement<uint8_t>(6, 3, 0);  // header type RecordBatch
  if (spec.has_header) fbb.AddOffset(8, header);
  fbb.AddElement<int64_t>(10, static_cast<int64_t>(spec.body.size()));  // keeps the vtable 12 bytes long
  fbb.Finish(flatbuffers::Offset<void>(fbb.EndTable(start)));

  Message m;
  size_t prefix = spec.legacy ? 4 : 8;
  Bytes fb(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
  while ((prefix + fb.size()) % 8) fb.push_back(0);
  if (!spec.legacy) put<int32_t>(m.bytes, -1);
  put<int32_t>(m.bytes, static_cast<int32_t>(fb.size()));
  append(m.bytes, fb.data(), fb.size());
  m.metadata_length = static_cast<int32_t>(m.bytes.size());
  append(m.bytes, spec.body.data(), spec.body.size());
  pad8(m.bytes);
  m.body_length = static_cast<int64_t>(m.bytes.size()) - m.metadata_length;
  return m;
}

struct BlockSpec {
  int64_t offset;
  int32_t metadata_length;
  int32_t pad = 0;
  int64_t body_length;
};

// An IPC footer FlatBuffer whose only field is the record-batch list.
inline Bytes footer_with_blocks(const std::vector<BlockSpec>& blocks) {
  flatbuffers::FlatBufferBuilder fbb;
  auto vec = fbb.CreateVectorOfStructs(blocks.data(), blocks.size());
  auto start = fbb.StartTable();
  fbb.AddOffset(10, vec);
  fbb.Finish(flatbuffers::Offset<void>(fbb.EndTable(start)));
  return Bytes(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

// An IPC file: "ARROW1" and padding, the messages, the footer, its length and
// the trailing "ARROW1". `blocks_out` receives the blocks listed.
inline Bytes ipc_file_from(const std::vector<Message>& messages,
                           std::vector<BlockSpec>* blocks_out = nullptr) {
  Bytes f = {'A', 'R', 'R', 'O', 'W', '1', 0, 0};
  std::vector<BlockSpec> blocks;
  for (const Message& m : messages) {
    blocks.push_back({static_cast<int64_t>(f.size()), m.metadata_length, 0, m.body_length});
    append(f, m.bytes.data(), m.bytes.size());
  }
  Bytes footer = footer_with_blocks(blocks);
  append(f, footer.data(), footer.size());
  put<int32_t>(f, static_cast<int32_t>(footer.size()));
  append(f, "ARROW1", 6);
  if (blocks_out) *blocks_out = blocks;
  return f;
}

}  // namespace ipc_test
