/*
 * Looks up signal rows by their table-wide numbers and returns them in the order asked for. Each
 * number is located in its record batch through the locator's row starts, the requests are grouped
 * by batch, and the batches are parsed and read in parallel. A request keeps its position in the
 * caller's list throughout; that position picks its output slot and tells the caller which request
 * a failure belongs to. The returned rows point into the table's bytes, so the table must outlive
 * them.
 */
#include "core/pod5/reader/signal_fetch.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/pod5/ipc/batch_message.hpp"
#include "core/util/parallel.hpp"

namespace marrowfin {
namespace {

// Pairs are sorted by insertion sort up to this many, else by std::sort.
constexpr size_t kInsertionSortLimit = 20;

// Rows asked for twice may end up in either order after std::sort; that is harmless, since each
// request carries the position its result goes to.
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

// Writes straight to out[position], so every position must lie within `out`. A batch that fails to
// parse is blamed on its earliest request, a bad row on the request that named it.
std::expected<void, RowFetchFailure> decode_one_batch(const BatchRequest& request, const SignalLocator& locator,
                                                      IpcBytes table, std::span<SignalRow> out) {
  // Requests come in request order within their batch.
  const uint64_t first_position = request.rows.front().position;
  // Reorders the caller's list in place, so the earliest position has to be taken before this.
  sort_by_row(request.rows);
  auto batch = parse_signal_batch(locator.blocks[request.batch], table);
  if (!batch) return std::unexpected(RowFetchFailure{std::move(batch.error()), first_position});
  for (const RowRequest& r : request.rows) {
    auto row = signal_row_at(*batch, r.row);
    if (!row) return std::unexpected(RowFetchFailure{std::move(row.error()), r.position});
    out[r.position] = *row;
  }
  return {};
}

}  // namespace

Result<SignalBatchBuffers> parse_signal_batch(const IpcBlock& block, IpcBytes table) {
  MF_TRY_ASSIGN(BatchMessage message, split_batch_message(block, table));
  MF_TRY_ASSIGN(std::vector<IpcBuffer> buffers, read_buffer_list(message.metadata));
  SignalBatchBuffers out;
  size_t data_index, samples_index;
  // In Arrow's layout a list of int16 has a validity buffer for its child values, which the binary
  // VBZ column lacks; it pushes the data and sample count buffers back by one.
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
  MF_TRY_ASSIGN(out.read_ids, message.buffer(buffers[1]));
  MF_TRY_ASSIGN(out.offsets, message.buffer(buffers[3]));
  MF_TRY_ASSIGN(out.data, message.buffer(buffers[data_index]));
  MF_TRY_ASSIGN(out.samples, message.buffer(buffers[samples_index]));

  // Unchecked products could wrap and match a short buffer: 2^60 rows of 16 bytes come to 0.
  // Offsets need one entry more than there are rows, so 100 rows want 1600, 808 and 400 bytes.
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

// `row` counts from the start of the batch, not of the table.
Result<SignalRow> signal_row_at(const SignalBatchBuffers& batch, uint64_t row) {
  SignalRow out;
  // Dividing the size instead of multiplying `row` keeps a huge row number from wrapping past the
  // check.
  if (row >= batch.read_ids.size() / 16) return ipc_error("slice out of bounds");
  MF_TRY_ASSIGN(IpcBytes id, batch.read_ids.slice(16 * row, 16));
  out.read_id = ReadId::from_bytes(id.data());
  MF_TRY_ASSIGN(int64_t first, batch.offsets.i64(8 * row));
  MF_TRY_ASSIGN(int64_t last, batch.offsets.i64(8 * row + 8));
  uint64_t start = static_cast<uint64_t>(first);
  uint64_t end = static_cast<uint64_t>(last);
  // Raw offsets count int16 samples: 100 and 250 become bytes 200 to 500. Doubling INT64_MIN would
  // wrap to 0 and look valid, hence the explicit test for negatives; a negative VBZ offset is
  // already beyond any buffer once cast to unsigned.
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

Pod5Error signal_row_beyond_table(uint64_t row, uint64_t table_rows) {
  return err::InvalidState{fmt::format("Signal row {} out of bounds (signal table has {} rows)", row, table_rows)};
}

std::expected<std::vector<SignalRow>, RowFetchFailure> fetch_signal_rows_at(const SignalLocator& locator,
                                                                            std::span<const uint64_t> rows,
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
    // The initial UINT64_MAX fails the first test, so `starts` is not indexed before a batch has
    // been found.
    if (b >= locator.blocks.size() || r < starts[b] || r >= starts[b + 1]) {
      // The last batch starting at or before r: an empty batch shares its
      // start with the next one and is never chosen.
      auto next = std::upper_bound(starts.begin(), starts.end(), r);
      // With starts {0, 100, 100, 250}, row 100 gives index 3 and so batch 2, past the empty batch
      // 1. Row 250 gives batch 3 of 3 and is refused below; a row before the first start wraps to
      // UINT64_MAX and is refused too.
      b = static_cast<uint64_t>(next - starts.begin()) - 1;
      if (r >= locator.total_rows || next == starts.begin() || b >= locator.blocks.size()) {
        return std::unexpected(RowFetchFailure{signal_row_beyond_table(r, locator.total_rows), p});
      }
    }
    located.push_back({b, {r - starts[b], p}});
  }
  bool grouped = std::is_sorted(located.begin(), located.end(),
                                [](const Located& a, const Located& b) { return a.batch < b.batch; });
  if (!grouped) {
    // std::sort is not stable, so position breaks ties; decode_one_batch relies on the front
    // request of a batch being its earliest.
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
    // The spans point into `requests`, which must not grow from here on. They do not overlap, so
    // each thread can sort its own.
    batches.push_back({located[i].batch, std::span<RowRequest>(requests).subspan(i, j - i)});
    i = j;
  }

  // Each position belongs to one request, so threads fill separate slots without a lock, and a row
  // asked for twice fills two.
  std::vector<SignalRow> out(rows.size());
  auto decoded = decode_signal_batches_parallel(batches, locator, table, out);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return out;
}

Result<std::vector<SignalRow>> fetch_signal_rows(const SignalLocator& locator, std::span<const uint64_t> rows,
                                                 ByteSpan table) {
  auto fetched = fetch_signal_rows_at(locator, rows, table);
  if (!fetched) return std::unexpected(std::move(fetched.error().error));
  return std::move(*fetched);
}

std::expected<void, RowFetchFailure> decode_signal_batches_parallel(std::span<const BatchRequest> batches,
                                                                    const SignalLocator& locator, ByteSpan table,
                                                                    std::span<SignalRow> out) {
  IpcBytes bytes(table.data, table.size);
  FirstErrorOf<RowFetchFailure> first;
  parallel_for_index(batches.size(), [&](size_t i) {
    // Batches not yet begun are skipped once a failure is recorded, so after an error `out` may be
    // only partly filled.
    if (first.stopped()) return;
    auto s = decode_one_batch(batches[i], locator, bytes, out);
    if (!s) first.record(std::move(s.error()));
  });
  if (auto e = first.take()) return std::unexpected(std::move(*e));
  return {};
}

}  // namespace marrowfin
