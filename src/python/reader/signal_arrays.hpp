// Decoded signals made into numpy arrays, for the signal methods of the
// Reader and the DatasetReader: one read's array, and the list of (read-id
// text, array) tuples of get_signals and get_signals_pa.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/pod5/reader/signal_access.hpp"
#include "core/pod5/reads_table.hpp"
#include "python/kit/args.hpp"
#include "python/kit/python.hpp"

namespace marrowfin::py {

struct Calibration {
  float offset = 0.0f;
  float scale = 1.0f;
};

// What decoding one read needs, copied out of its ReadData while the
// interpreter lock is held.
struct CopiedRead {
  ReadId read_id;
  std::vector<uint64_t> rows;
  std::shared_ptr<const ReadOrigin> origin;
  Calibration calibration;

  static CopiedRead of(const ReadData& r) {
    return {r.read_id, r.signal_rows, r.origin, {r.calibration_offset, r.calibration_scale}};
  }
  SignalRequest request() const { return {read_id, rows, origin.get()}; }
};

// Signal requests copied out of ReadData objects while the lock is held:
// every read's rows in one flat list, each request borrowing its part, and
// the origins the requests point at, kept alive for as long as they are
// used (the ReadData objects may go once the lock is released).
struct SignalRequests {
  std::vector<uint64_t> rows;
  std::vector<SignalRequest> requests;
  std::vector<std::shared_ptr<const ReadOrigin>> origins;

  void copy_from(const std::vector<const ReadData*>& reads);
};

// The (reads, max_samples=None) arguments of get_signals and get_signals_pa,
// bound into `a`, which the caller keeps for the call: every read's request,
// and with `calibrations` every read's calibration in input order, copied
// out while the lock is held.
bool parse_signal_list_args(PyObject* args, PyObject* kwargs, const char* fname, BoundArgs<2>& a,
                            SignalRequests& requests, std::vector<Calibration>* calibrations,
                            uint64_t& max_samples);

// New arrays over one read's decoded samples: int16 as decoded, or float32
// calibrated.
PyObject* raw_signal_array(std::vector<int16_t>&& samples);
PyObject* calibrated_signal_array(const std::vector<int16_t>& samples, Calibration c);

// The plan of one file's reads in input order.
std::vector<PlannedFileSignals> one_file(const FileReader& file, SignalPlan&& plan);

// Decodes the planned reads (file by file, in the order of `parts`) with the
// lock released and returns one tuple per request in input order: raw int16
// arrays when `calibrations` is empty, else float32 arrays calibrated with
// the lock held, each with the calibration of its input position. Called
// with the lock held; nullptr with the Python error set on failure.
PyObject* planned_signal_list(const std::vector<PlannedFileSignals>& parts, std::span<const SignalRequest> reqs,
                              const std::vector<Calibration>& calibrations);

}  // namespace marrowfin::py
