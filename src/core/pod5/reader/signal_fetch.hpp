// Fetching signal-table rows by global row number, straight from the mapped
// record batches, without an Arrow reader.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/pod5/ipc/native_reader.hpp"
#include "core/pod5/reader/file_reader.hpp"
#include "core/pod5/reader/signal_row.hpp"
#include "core/util/result.hpp"

namespace marrowfin {

// One requested row of a batch: its row within the batch and its position in
// the caller's request.
struct RowRequest {
  uint64_t row = 0;
  uint64_t position = 0;
};

// The requested rows of one batch.
struct BatchRequest {
  uint64_t batch = 0;
  std::span<RowRequest> rows;
};

// The buffers of one signal-table record batch, resolved against its body.
struct SignalBatchBuffers {
  IpcBytes read_ids;  // 16 bytes per row
  IpcBytes offsets;   // n + 1 signed 64-bit offsets (bytes, or samples when raw)
  IpcBytes data;      // VBZ chunks, or raw int16 samples
  IpcBytes samples;   // u32 per row
  bool raw = false;
};

// Parses the message of `block` in `table` and checks its buffers against the
// block's row count.
Result<SignalBatchBuffers> parse_signal_batch(const IpcBlock& block, IpcBytes table);

// One row of a parsed batch; the chunk points into the table.
Result<SignalRow> signal_row_at(const SignalBatchBuffers& batch, uint64_t row);

// The refusal of a row number at or beyond the signal table's `table_rows`
// rows, on every path that reads signal rows.
Pod5Error signal_row_beyond_table(uint64_t row, uint64_t table_rows);

// A failed fetch, with the request position of the row it concerns: the row
// beyond the table, the row that cannot be read, or for a batch that cannot
// be parsed the first of its requested rows in request order. A caller that
// fetches the rows of many reads at once tells by it whose rows failed.
struct RowFetchFailure {
  Pod5Error error;
  uint64_t position = 0;
};

// One SignalRow per requested global row number, in request order (duplicates
// allowed). Each needed batch is parsed once; batches run on the worker pool.
std::expected<std::vector<SignalRow>, RowFetchFailure> fetch_signal_rows_at(const SignalLocator& locator,
                                                                            std::span<const uint64_t> rows,
                                                                            ByteSpan table);

// The same, for callers that need no position.
Result<std::vector<SignalRow>> fetch_signal_rows(const SignalLocator& locator, std::span<const uint64_t> rows,
                                                 ByteSpan table);

// Decodes every batch of `batches` (ascending batch order) on the worker pool
// and writes each requested row into `out` at its request position. The first
// failure recorded stops the remaining batches and is returned.
std::expected<void, RowFetchFailure> decode_signal_batches_parallel(std::span<const BatchRequest> batches,
                                                                    const SignalLocator& locator, ByteSpan table,
                                                                    std::span<SignalRow> out);

}  // namespace marrowfin
