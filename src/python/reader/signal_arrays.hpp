// Planned signals of many reads made into the list of (read-id text, array)
// tuples that Reader.get_signals and DatasetReader.get_signals return.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/pod5/reader/signal_access.hpp"
#include "core/pod5/reads_table.hpp"
#include "python/kit/python.hpp"

namespace marrowfin::py {

struct Calibration {
  float offset = 0.0f;
  float scale = 1.0f;
};

// Signal requests copied out of ReadData objects while the lock is held:
// every read's rows in one flat list, each request borrowing its part.
struct SignalRequests {
  std::vector<uint64_t> rows;
  std::vector<SignalRequest> requests;

  void copy_from(const std::vector<const ReadData*>& reads);
};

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
