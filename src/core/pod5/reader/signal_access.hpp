// Raw signal out of one open POD5 file: one read, or many in parallel.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/pod5/reader/file_reader.hpp"
#include "core/pod5/reader/signal_extractor.hpp"
#include "core/util/parallel.hpp"
#include "core/util/result.hpp"

namespace marrowfin {

inline constexpr uint64_t kNoSampleLimit = UINT64_MAX;

// One read's rows, borrowed: the caller keeps them (and the origin) alive
// for the call.
struct SignalRequest {
  ReadId read_id;  // every row must carry it; carried through to the result
  std::span<const uint64_t> signal_rows;
  // The file the record was read from, or null for a record made by hand
  // (its rows are then taken as they stand).
  const ReadOrigin* origin = nullptr;
};

// A record read from a file is read from that file alone: ReadFromOtherFile
// when `origin` names another file identifier (another file, or an earlier
// version of this one, whose rows number other chunks).
Status check_read_origin(const FileReader& file, const ReadOrigin* origin);

// One read's leading samples (at most `max_samples`). Falls back to the
// Arrow IPC reader when the signal table's fast locator cannot be built.
// The record's origin is checked first; then every row must carry its
// read id: a record with stale row numbers fails with SignalReadIdMismatch
// instead of returning another read's samples. No row may be listed twice.
// A row the table lacks is refused on both paths, never skipped. A failure
// to read or decode the read's rows names the read (in_read).
Result<std::vector<int16_t>> get_signal(const FileReader& file, const SignalRequest& read,
                                        uint64_t max_samples);

struct DecodedSignal {
  ReadId read_id;
  std::vector<int16_t> samples;
};

// Many reads at once: every origin checked, one fetch of all their rows,
// decoded in parallel; the results in request order, or the error of the
// earliest failing read. A failure to read rows names the read whose rows
// it met (a table that cannot be parsed: the first read with rows).
Result<std::vector<DecodedSignal>> get_signals(const FileReader& file,
                                               std::span<const SignalRequest> requests, uint64_t max_samples);

// The first half of get_signals: every request's rows fetched in one go and
// checked, and the number of samples each request decodes to, so that a
// caller can make the output buffers before decoding into them.
struct SignalPlan {
  std::vector<SignalRow> rows;    // request after request; borrowed from the file's map
  std::vector<size_t> starts;     // request i's rows are rows[starts[i], starts[i + 1])
  std::vector<uint64_t> lengths;  // samples request i decodes to
  uint64_t max_samples = kNoSampleLimit;

  size_t size() const { return lengths.size(); }
  std::span<const SignalRow> rows_of(size_t i) const {
    return {rows.data() + starts[i], starts[i + 1] - starts[i]};
  }
};
Result<SignalPlan> plan_signals(const FileReader& file, std::span<const SignalRequest> requests,
                                uint64_t max_samples);

// A decode failure told as one of the read whose rows these are (every row
// carries its id, checked when the rows were fetched), so that it can be
// found among many; a read without rows decodes without failing.
inline Pod5Error in_read_of_rows(Pod5Error e, std::span<const SignalRow> rows) {
  return rows.empty() ? std::move(e) : in_read(std::move(e), rows.front().read_id);
}

// One file's share of many reads planned together: its request k is the
// read at input position positions[k].
struct PlannedFileSignals {
  const FileReader* file = nullptr;
  SignalPlan plan;
  std::vector<size_t> positions;
  // The file as a dataset lists it, which its errors then name; empty for
  // the reads of a lone reader.
  std::string file_name;
};

// The second half: decodes requests [first, first + count) of `plan` in
// parallel, request i into room(i), a std::span<int16_t> of exactly
// plan.lengths[i] samples or a Pod5Error (called on the pool's threads,
// once per request); the error of the earliest failing request.
template <class Room>
Status decode_planned_into(const FileReader& file, const SignalPlan& plan, size_t first, size_t count,
                           Room&& room) {
  Status decoded = parallel_for_each_in_order<Pod5Error>(count, [&](size_t j) -> Status {
    const size_t i = first + j;
    Result<std::span<int16_t>> out = room(i);
    if (!out) return std::unexpected(std::move(out.error()));
    if (out->size() != plan.lengths[i]) return fail(err::InvalidState{"signal buffer of the wrong length"});
    Status decoded = extract_signal_into(plan.rows_of(i), plan.max_samples, *out);
    if (!decoded) return std::unexpected(in_read_of_rows(std::move(decoded.error()), plan.rows_of(i)));
    return ok();
  });
  return file.unless_changed(std::move(decoded));
}

// Every planned request decoded in parallel into a new list of its own, in
// plan order; the error of the earliest failing request.
Result<std::vector<std::vector<int16_t>>> decode_planned_samples(const FileReader& file, const SignalPlan& plan);

// The same into buffers made beforehand: request first + j into outs[j].
Status decode_planned(const FileReader& file, const SignalPlan& plan, size_t first,
                      std::span<const std::span<int16_t>> outs);

// The signal table's rows, counted by reading every record batch through the
// Arrow IPC reader (so a batch that cannot be read is an error); 0 without a
// signal table.
Result<uint64_t> signal_row_count(const FileReader& file);

// The read's stored byte count: the total length of its rows in VBZ form
// (raw rows counted as compressed). As for the signal itself, the origin is
// checked, every row must be in the table and carry the read id, no row may
// be listed twice, and failures to read the rows name the read.
Result<uint64_t> byte_count(const FileReader& file, const SignalRequest& read);

// A read's row list names each signal row once; a repeated row would return
// its chunk twice.
Status check_rows_distinct(const ReadId& read_id, std::span<const uint64_t> signal_rows);

// Checks that every fetched row of one read carries `expected`.
Status check_rows_carry_read(std::span<const SignalRow> rows, std::span<const uint64_t> row_numbers,
                             const ReadId& expected, const std::string& file_name);

}  // namespace marrowfin
