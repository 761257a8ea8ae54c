#include "core/pod5/reader/signal_fetch.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/util/parallel.hpp"

namespace marrowfin {
namespace {

std::unexpected<Pod5Error> ipc_error(std::string text) {
  return std::unexpected(Pod5Error(err::InvalidArrowIpc{std::move(text)}));
}

// Pairs are sorted by insertion sort up to this many, else by std::sort.
constexpr size_t kInsertionSortLimit = 20;

void sort_by_row(std::span<RowRequest> rows) {
  auto less = [](const RowRequest& a, const RowRequest& b) { return a.row < b.row; };
  if (std::is_sorted(rows.begin(), rows.end(), less)) return;
  if (rows.size() > kInsertionSortLimit) {
    std::sort(rows.begin(), rows.end(), less);
    return;
  }
  for (size_t i = 1; i < rows.size(); ++i) {
    RowRequest item = rows[i];
    size_t j = i;
    for (; j > 0 && less(item, rows[j - 1]); --j) rows[j] = rows[j - 1];
    rows[j] = item;
  }
}

// The Message FlatBuffer and body of a batch message (continuation or legacy
// prefix, metadata padded to 8 bytes).
struct BatchMessage {
  IpcBytes metadata;
  IpcBytes body;
};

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
    size = first < 0 ? 0 : static_cast<uint64_t>(first);
  }
  uint64_t meta_len;
  if (__builtin_add_overflow(prefix, size, &meta_len)) return ipc_error("Metadata length overflow");
  // Metadata is padded to a multiple of 8; a padded end beyond 64 bits is
  // beyond the message too.
  if (meta_len > UINT64_MAX - 7 || ((meta_len + 7) & ~uint64_t{7}) > length) {
    return ipc_error("Batch body out of bounds");
  }
  uint64_t meta_end = (meta_len + 7) & ~uint64_t{7};
  if (meta_len > length) return ipc_error("slice out of bounds");
  if (static_cast<uint32_t>(size) <= 3) return ipc_error("Metadata too small");
  return BatchMessage{IpcBytes(message.data() + prefix, size),
                      IpcBytes(message.data() + meta_end, length - meta_end)};
}

// The (offset, length) pairs of the RecordBatch's `buffers` vector; fewer
// (possibly none) when the vector is missing or cut short.
Result<std::vector<std::pair<int64_t, int64_t>>> read_buffer_list(IpcBytes meta) {
  std::vector<std::pair<int64_t, int64_t>> buffers;
  MF_TRY_ASSIGN(uint64_t root, meta.u32(0));
  if (root >= meta.size()) return ipc_error("Invalid root offset");
  if (root + 4 > meta.size()) return ipc_error("i32 read out of bounds");
  MF_TRY_ASSIGN(uint64_t vtable, meta.flatbuffer_offset(root));
  if (vtable + 10 > meta.size()) return ipc_error("Invalid vtable");
  MF_TRY_ASSIGN(uint16_t header_slot, meta.u16(FlatView::slot_position(vtable, ipc_field::kMessageHeader)));
  if (header_slot == 0) return buffers;

  uint64_t slot_pos = root + header_slot;
  MF_TRY_ASSIGN(uint32_t rel, meta.u32(slot_pos));
  uint64_t batch = slot_pos + rel;
  MF_TRY_ASSIGN(uint64_t batch_vtable, meta.flatbuffer_offset(batch));
  if (batch_vtable + 8 > meta.size()) return ipc_error("RecordBatch vtable too small");
  MF_TRY_ASSIGN(uint16_t vt_size, meta.u16(batch_vtable));
  if (vt_size < 10) return buffers;
  MF_TRY_ASSIGN(uint16_t buffers_slot,
                meta.u16(FlatView::slot_position(batch_vtable, ipc_field::kRecordBatchBuffers)));
  if (buffers_slot == 0) return buffers;
  uint64_t field = batch + buffers_slot;
  if (field + 4 > meta.size()) return buffers;
  MF_TRY_ASSIGN(uint32_t vec_rel, meta.u32(field));
  uint64_t vec = field + vec_rel;
  if (vec + 4 > meta.size()) return buffers;
  MF_TRY_ASSIGN(uint32_t count, meta.u32(vec));
  // Only what fits inside the metadata is read, so this bounds the reserve.
  buffers.reserve(std::min<uint64_t>(count, (meta.size() - vec - 4) / 16));
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t at = vec + 4 + 16 * i;
    if (at + 16 > meta.size()) break;
    MF_TRY_ASSIGN(int64_t off, meta.i64(at));
    MF_TRY_ASSIGN(int64_t len, meta.i64(at + 8));
    buffers.emplace_back(off, len);
  }
  return buffers;
}

Result<IpcBytes> resolve(IpcBytes body, std::pair<int64_t, int64_t> buffer) {
  return body.slice(static_cast<uint64_t>(buffer.first), static_cast<uint64_t>(buffer.second));
}

Status decode_one_batch(const BatchRequest& request, const SignalLocator& locator, IpcBytes table,
                        std::span<SignalRow> out) {
  sort_by_row(request.rows);
  MF_TRY_ASSIGN(SignalBatchBuffers batch, parse_signal_batch(locator.blocks[request.batch], table));
  for (const RowRequest& r : request.rows) {
    MF_TRY_ASSIGN(out[r.position], signal_row_at(batch, r.row));
  }
  return ok();
}

}  // namespace

Result<SignalBatchBuffers> parse_signal_batch(const IpcBlock& block, IpcBytes table) {
  MF_TRY_ASSIGN(BatchMessage message, split_batch_message(block, table));
  MF_TRY_ASSIGN(auto buffers, read_buffer_list(message.metadata));
  SignalBatchBuffers out;
  size_t data_index, samples_index;
  if (buffers.size() == 7) {
    data_index = 4;
    samples_index = 6;
  } else if (buffers.size() == 8) {
    data_index = 5;
    samples_index = 7;
    out.raw = true;
  } else {
    return ipc_error(
        fmt::format("Expected 7 (vbz) or 8 (uncompressed) signal-table buffers, found {}", buffers.size()));
  }
  MF_TRY_ASSIGN(out.read_ids, resolve(message.body, buffers[1]));
  MF_TRY_ASSIGN(out.offsets, resolve(message.body, buffers[3]));
  MF_TRY_ASSIGN(out.data, resolve(message.body, buffers[data_index]));
  MF_TRY_ASSIGN(out.samples, resolve(message.body, buffers[samples_index]));

  uint64_t n = block.row_count;
  uint64_t want_ids, want_offsets, want_samples;
  if (__builtin_mul_overflow(n, 16, &want_ids) || __builtin_mul_overflow(n, 8, &want_offsets) ||
      __builtin_add_overflow(want_offsets, 8, &want_offsets) || __builtin_mul_overflow(n, 4, &want_samples))
    return ipc_error(fmt::format("Signal batch row count {} too large", n));
  if (out.read_ids.size() != want_ids || out.offsets.size() != want_offsets ||
      out.samples.size() != want_samples) {
    return ipc_error(fmt::format(
        "Unexpected signal-table buffer sizes. Found: read_id={} (want {}), offsets={} (want {}), "
        "samples={} (want {})",
        out.read_ids.size(), want_ids, out.offsets.size(), want_offsets, out.samples.size(), want_samples));
  }
  return out;
}

Result<SignalRow> signal_row_at(const SignalBatchBuffers& batch, uint64_t row) {
  SignalRow out;
  if (row >= batch.read_ids.size() / 16) return ipc_error("slice out of bounds");
  MF_TRY_ASSIGN(IpcBytes id, batch.read_ids.slice(16 * row, 16));
  out.read_id = ReadId::from_bytes(id.data());
  MF_TRY_ASSIGN(int64_t first, batch.offsets.i64(8 * row));
  MF_TRY_ASSIGN(int64_t last, batch.offsets.i64(8 * row + 8));
  uint64_t start = static_cast<uint64_t>(first);
  uint64_t end = static_cast<uint64_t>(last);
  if (batch.raw) {
    // Element counts to bytes; a negative count must fail the range check.
    start = first < 0 ? UINT64_MAX : 2 * start;
    end = last < 0 ? UINT64_MAX : 2 * end;
  }
  if (end < start || end > batch.data.size()) return fail(err::InvalidState{"signal data out of bounds"});
  MF_TRY_ASSIGN(out.samples, batch.samples.u32(4 * row));
  out.data = batch.data.data() + start;
  out.size = end - start;
  out.raw = batch.raw;
  return out;
}

Result<std::vector<SignalRow>> fetch_signal_rows(const SignalLocator& locator, std::span<const uint64_t> rows,
                                                 ByteSpan table) {
  if (rows.empty()) return std::vector<SignalRow>{};
  // Group by batch: one flat list ordered by (batch, request position).
  struct Located {
    uint64_t batch;
    RowRequest request;
  };
  std::vector<Located> located;
  located.reserve(rows.size());
  const auto& starts = locator.row_starts;
  // Requests mostly run through the table in order: the batch of the row
  // before is tried first.
  uint64_t b = UINT64_MAX;
  for (uint64_t p = 0; p < rows.size(); ++p) {
    uint64_t r = rows[p];
    if (b >= locator.blocks.size() || r < starts[b] || r >= starts[b + 1]) {
      // The last batch starting at or before r: an empty batch shares its
      // start with the next one and is never chosen.
      auto next = std::upper_bound(starts.begin(), starts.end(), r);
      b = static_cast<uint64_t>(next - starts.begin()) - 1;
      if (r >= locator.total_rows || next == starts.begin() || b >= locator.blocks.size()) {
        return fail(err::InvalidState{
            fmt::format("Signal row {} out of bounds (signal table has {} rows)", r, locator.total_rows)});
      }
    }
    located.push_back({b, {r - starts[b], p}});
  }
  bool grouped = std::is_sorted(located.begin(), located.end(),
                                [](const Located& a, const Located& b) { return a.batch < b.batch; });
  if (!grouped) {
    std::sort(located.begin(), located.end(), [](const Located& a, const Located& b) {
      return a.batch != b.batch ? a.batch < b.batch : a.request.position < b.request.position;
    });
  }
  std::vector<RowRequest> requests;
  requests.reserve(located.size());
  for (const Located& l : located) requests.push_back(l.request);
  std::vector<BatchRequest> batches;
  for (size_t i = 0; i < located.size();) {
    size_t j = i + 1;
    while (j < located.size() && located[j].batch == located[i].batch) ++j;
    batches.push_back({located[i].batch, std::span<RowRequest>(requests).subspan(i, j - i)});
    i = j;
  }

  std::vector<SignalRow> out(rows.size());
  MF_TRY(decode_signal_batches_parallel(batches, locator, table, out));
  return out;
}

Status decode_signal_batches_parallel(std::span<const BatchRequest> batches, const SignalLocator& locator,
                                      ByteSpan table, std::span<SignalRow> out) {
  IpcBytes bytes(table.data, table.size);
  FirstError first;
  parallel_for_index(batches.size(), [&](size_t i) {
    if (first.stopped()) return;
    Status s = decode_one_batch(batches[i], locator, bytes, out);
    if (!s) first.record(std::move(s.error()));
  });
  if (auto e = first.take()) return std::unexpected(std::move(*e));
  return ok();
}

}  // namespace marrowfin
