// Raw signal out of one open POD5 file: one read, or many in parallel.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/pod5/reader/file_reader.hpp"
#include "core/pod5/reader/signal_extractor.hpp"
#include "core/util/result.hpp"

namespace marrowfin {

inline constexpr uint64_t kNoSampleLimit = UINT64_MAX;

// One read's leading samples (at most `max_samples`). Falls back to the
// Arrow IPC reader when the signal table's fast locator cannot be built.
// Every row must carry `read_id`: a record from another file, or with stale
// row numbers, fails with SignalReadIdMismatch instead of returning another
// read's samples.
Result<std::vector<int16_t>> get_signal(const FileReader& file, const ReadId& read_id,
                                        std::span<const uint64_t> signal_rows, uint64_t max_samples);

struct SignalRequest {
  ReadId read_id;  // every row must carry it; carried through to the result
  std::vector<uint64_t> signal_rows;
};

struct DecodedSignal {
  ReadId read_id;
  std::vector<int16_t> samples;
};

// Many reads at once: one fetch of all their rows, decoded in parallel; the
// results in request order, or the error of the earliest failing read.
Result<std::vector<DecodedSignal>> get_signals(const FileReader& file,
                                               std::span<const SignalRequest> requests, uint64_t max_samples);

// The signal table's rows, counted by reading every record batch through the
// Arrow IPC reader (so a batch that cannot be read is an error); 0 without a
// signal table.
Result<uint64_t> signal_row_count(const FileReader& file);

// The read's stored byte count: the total length of its rows in VBZ form
// (raw rows counted as compressed).
Result<uint64_t> byte_count(const FileReader& file, std::span<const uint64_t> signal_rows);

// Checks that every fetched row of one read carries `expected`.
Status check_rows_carry_read(std::span<const SignalRow> rows, std::span<const uint64_t> row_numbers,
                             const ReadId& expected, const std::string& file_name);

}  // namespace marrowfin
