// Raw signal out of one open POD5 file: one read, or many in parallel.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/pod5/reader/file_reader.hpp"
#include "core/pod5/reads_table.hpp"
#include "core/pod5/reader/signal_extractor.hpp"
#include "core/util/result.hpp"

namespace marrowfin {

inline constexpr uint64_t kNoSampleLimit = UINT64_MAX;

// One read's leading samples (at most `max_samples`). Falls back to the
// Arrow IPC reader when the signal table's fast locator cannot be built.
// Every row must carry `read_id`: a record from another file, or with stale
// row numbers, fails with SignalReadIdMismatch instead of returning another
// read's samples. No row may be listed twice, and when the reads table's
// `num_samples` is given the samples decoded must agree with it.
Result<std::vector<int16_t>> get_signal(const FileReader& file, const ReadId& read_id,
                                        std::span<const uint64_t> signal_rows, uint64_t max_samples,
                                        std::optional<uint64_t> num_samples = std::nullopt);

struct SignalRequest {
  ReadId read_id;  // every row must carry it; carried through to the result
  std::vector<uint64_t> signal_rows;
  // The record's num_samples and the identity of the file it was read from
  // (ReadData::source_file): checked when the read is decoded from that file.
  uint64_t num_samples = 0;
  uint64_t source_file = 0;

  std::optional<uint64_t> num_samples_in(const FileReader& file) const {
    return source_file != 0 && source_file == file.identity() ? std::optional<uint64_t>(num_samples)
                                                            : std::nullopt;
  }
};

inline SignalRequest signal_request_of(const ReadData& r) {
  return {r.read_id, r.signal_rows, r.num_samples, r.source_file};
}

struct DecodedSignal {
  ReadId read_id;
  std::vector<int16_t> samples;
};

// Many reads at once: one fetch of all their rows, decoded in parallel; the
// results in request order, or the error of the earliest failing read.
Result<std::vector<DecodedSignal>> get_signals(const FileReader& file,
                                               std::span<const SignalRequest> requests, uint64_t max_samples);

// The read's chunks in VBZ form (raw chunks compressed), in row order. As
// for the signal itself, every row found must carry `read_id`.
Result<std::vector<VbzChunk>> byte_count(const FileReader& file, const ReadId& read_id,
                                         std::span<const uint64_t> signal_rows);

// A read's row list names each signal row once; a repeated row would return
// its chunk twice.
Status check_rows_distinct(const ReadId& read_id, std::span<const uint64_t> signal_rows);

// `decoded` samples of a read, cut at `max_samples`, against the read's
// `num_samples` from its reads table: they must be min(num_samples,
// max_samples). Nothing to check without num_samples.
Status check_decoded_length(const ReadId& read_id, const std::string& file_name, uint64_t decoded,
                            std::optional<uint64_t> num_samples, uint64_t max_samples);

// Checks that every fetched row of one read carries `expected`.
Status check_rows_carry_read(std::span<const SignalRow> rows, std::span<const uint64_t> row_numbers,
                             const ReadId& expected, const std::string& file_name);

}  // namespace marrowfin
