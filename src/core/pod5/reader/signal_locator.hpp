// The signal-row locator of a FileReader: where each record batch of the
// signal table lies and which global rows it holds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/pod5/ipc/native_reader.hpp"
#include "core/pod5/reader/file_reader.hpp"
#include "core/pod5/reader/signal_table.hpp"

namespace marrowfin {

// The file's signal-row locator, built on first use with the per-batch row
// counts of the sidecar at the file's path now as hints, and kept with that
// sidecar, or with its absence (concurrent first callers wait for the one
// build). Never fails: null when the locator cannot be built.
std::shared_ptr<const SignalLocator> build_signal_locator(const FileReader& file);

struct LocatedSignalTable {
  std::string display_name;
  std::shared_ptr<const SignalLocator> locator;  // the cached one, or one parsed for this call
  ByteSpan table;
};

// The cached locator, else one parsed now without hints (and not cached),
// with the file's display name and the signal table's bytes.
Result<LocatedSignalTable> signal_locator(const FileReader& file);

// The signal table's row count per batch, in batch order; empty when it cannot
// be determined. Neither uses nor fills the locator cell.
std::vector<uint64_t> signal_batch_rows(const FileReader& file);

}  // namespace marrowfin
