// Our own minimal Arrow IPC file reader (Arrow's reader is not used here):
// locates the record batches of an embedded table and counts their rows
// straight from the mapped bytes, with every read bounds-checked and without
// decoding batches or any of the schema but its column names.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/pod5/ipc/flatbuffer_view.hpp"
#include "core/util/result.hpp"

namespace marrowfin {

// Pod5Error::InvalidArrowIpc with `text`.
inline std::unexpected<Pod5Error> ipc_error(std::string text) {
  return fail(err::InvalidArrowIpc{std::move(text)});
}

// A FlatView over IPC bytes whose faults are Pod5Error::InvalidArrowIpc with
// this reader's own texts.
class IpcBytes {
 public:
  IpcBytes() = default;
  IpcBytes(const uint8_t* data, uint64_t size) : view_(data, size) {}
  explicit IpcBytes(std::span<const uint8_t> bytes) : view_(bytes.data(), bytes.size()) {}

  const uint8_t* data() const { return view_.data(); }
  uint64_t size() const { return view_.size(); }
  std::span<const uint8_t> span() const { return {data(), static_cast<size_t>(size())}; }
  const FlatView& view() const { return view_; }

  Result<uint16_t> u16(uint64_t pos) const {
    return load<uint16_t>(pos, "u16 read offset overflow", "u16 read out of bounds");
  }
  Result<uint32_t> u32(uint64_t pos) const {
    return load<uint32_t>(pos, "u32 read offset overflow", "u32 read out of bounds");
  }
  Result<int32_t> i32(uint64_t pos) const {
    return load<int32_t>(pos, "i32 read offset overflow", "i32 read out of bounds");
  }
  Result<int64_t> i64(uint64_t pos) const {
    return load<int64_t>(pos, "i64 read offset overflow", "i64 read out of bounds");
  }

  // The sub-range [start, start + length).
  Result<IpcBytes> slice(uint64_t start, uint64_t length) const;

  // A FlatBuffer table's vtable (or any signed back-reference): the position
  // minus the signed 32-bit value stored there, which must not be negative.
  Result<uint64_t> flatbuffer_offset(uint64_t pos) const;

  // The position of the FlatBuffer's root table (the unsigned offset at 0),
  // which must leave room for the table's link to its vtable; a root at or
  // past the end fails with `invalid_root`.
  Result<uint64_t> root_table(const char* invalid_root) const;

 private:
  template <class T>
  Result<T> load(uint64_t pos, const char* overflow, const char* out_of_bounds) const {
    auto v = view_.load<T>(pos);
    if (!v) {
      return fail(err::InvalidArrowIpc{v.error() == FlatFault::OffsetOverflow ? overflow : out_of_bounds});
    }
    return *v;
  }

  FlatView view_;
};

// Fields of the Arrow IPC schema's tables that the readers use, by index.
namespace ipc_field {
inline constexpr unsigned kFooterSchema = 1;         // Footer.schema
inline constexpr unsigned kFooterRecordBatches = 3;  // Footer.recordBatches
inline constexpr unsigned kSchemaFields = 1;         // Schema.fields
inline constexpr unsigned kFieldName = 0;            // Field.name
inline constexpr unsigned kMessageHeader = 2;        // Message.header
inline constexpr unsigned kRecordBatchLength = 0;    // RecordBatch.length
inline constexpr unsigned kRecordBatchBuffers = 2;   // RecordBatch.buffers
inline constexpr unsigned kRecordBatchCompression = 3;  // RecordBatch.compression
}  // namespace ipc_field

// One record batch of an IPC file, as its footer block lists it, with the
// batch's row count.
struct IpcBlock {
  int64_t offset = 0;  // of the batch's message, from the start of the IPC file
  int32_t metadata_length = 0;
  int64_t body_length = 0;
  uint64_t row_count = 0;
};

// The record-batch layout of one embedded IPC table (for the signal table,
// cached by its FileReader).
struct SignalLocator {
  std::vector<IpcBlock> blocks;      // footer order
  std::vector<uint64_t> row_starts;  // blocks.size() + 1 running totals, 0 first
  int64_t first_batch_offset = 8;    // the first block's offset
  int64_t end_of_batches = 8;        // last block's offset + metadata length + body length
  uint64_t total_rows = 0;
};

// Held against each batch (its index and its block with the row count) and
// the rows of the batches before it, before the counts are added up.
using BatchLengthCheck = std::function<Status(size_t batch, const IpcBlock& block, uint64_t rows_before)>;

// The footer bytes of one IPC file (the FlatBuffer before the length and the
// trailing "ARROW1").
Result<std::span<const uint8_t>> ipc_file_footer(std::span<const uint8_t> file);

// The record-batch blocks an IPC footer lists, without their row counts.
Result<std::vector<IpcBlock>> ipc_footer_blocks(std::span<const uint8_t> footer);

// The names of the top-level columns of the schema an IPC footer holds, in
// order, as views of the footer's bytes: the schema Arrow's reader takes for
// the table. A column without a name gives "", a footer without a schema or
// a schema without columns none.
Result<std::vector<std::string_view>> ipc_footer_column_names(std::span<const uint8_t> footer);

// The number of record batches an IPC footer lists.
Result<uint64_t> ipc_footer_block_count(std::span<const uint8_t> footer);

// Blocks and row counts of an IPC file. Row counts come from `hints` (one per
// batch; trusted only when their number matches and the first and last batch
// headers agree), else from a claimed total checked against the first and
// last batch, else from every batch header. `check`, when given, is run on
// every batch before its rows are added to the total.
Result<SignalLocator> parse_ipc_footer(std::span<const uint8_t> footer, std::span<const uint8_t> file,
                                       const std::optional<std::vector<uint64_t>>& hints,
                                       std::optional<uint64_t> claim, const BatchLengthCheck& check = {});

// ipc_file_footer, then parse_ipc_footer.
Result<SignalLocator> parse_ipc_table(std::span<const uint8_t> file,
                                      const std::optional<std::vector<uint64_t>>& hints,
                                      std::optional<uint64_t> claim);

// The row count in the header of the batch message at `offset`.
Result<uint64_t> parse_batch_header(std::span<const uint8_t> file, int64_t offset);

// Whether the header of the batch message at `offset` declares its body's
// buffers compressed.
Result<bool> batch_body_compressed(std::span<const uint8_t> file, int64_t offset);

// Batch headers are read (and their messages checked) in parallel only when
// there are more than this many.
inline constexpr size_t kSerialHeaderLimit = 15;

// (block index, row count) for each (block index, block offset), in order,
// or the first error. More than 15 entries are read on the worker pool unless
// MARROWFIN_POD5_FOOTER_SERIAL says otherwise.
using BatchEntry = std::pair<uint64_t, int64_t>;
using BatchRows = std::pair<uint64_t, uint64_t>;
Result<std::vector<BatchRows>> batch_row_counts(std::span<const uint8_t> file,
                                                std::span<const BatchEntry> entries);
// The same with the choice made by the caller.
Result<std::vector<BatchRows>> batch_row_counts(std::span<const uint8_t> file,
                                                std::span<const BatchEntry> entries, bool parallel);

}  // namespace marrowfin
