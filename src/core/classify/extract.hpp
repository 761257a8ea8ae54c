// Extraction of signal windows and feature rows for a batch of anchored
// reads, on the worker pool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/classify/anchored_reads.hpp"
#include "core/classify/pod5_attachment.hpp"
#include "core/classify/read_coordinates.hpp"
#include "core/classify/window.hpp"
#include "core/pod5/reader/signal_locator.hpp"
#include "core/signal/resquiggle/kmer_table.hpp"
#include "core/util/once.hpp"

namespace marrowfin {

// A loaded k-mer level map: upper-case k-mer text -> level, the length of the
// k-mers and the position within a k-mer that its level belongs to. The dense
// table is built from the map once, by the first read that needs it; when the
// build fails (k outside 1 to 13) reads look levels up in the map instead.
struct KmerLevelMap {
  std::unordered_map<std::string, double> levels;
  uint32_t k = 0;
  uint32_t center = 0;
  ComputeOnce<std::optional<KmerTable>> dense;

  const KmerTable* dense_table();
};

// The level of every k-mer along `sequence` (placed at its start plus the
// map's centre); 0.0 where no k-mer gives one.
std::vector<float> expected_levels(std::string_view sequence, KmerLevelMap& kmers);

struct ExtractSettings {
  WindowShape window;
  bool reversed = false;
  std::span<const int32_t> offsets;
  uint32_t count_arm_bases = 0;  // count mode exactly when not 0
};

// The settings of an extraction over `set`: the set's orientation, offsets
// and count mode (borrowed from it), with windows of `window`'s shape.
ExtractSettings extract_settings(const AnchoredReadSet& set, const WindowShape& window);

struct ExtractRow {
  std::vector<float> window;
  std::vector<float> features;
  ReadCoordinates coords;
  const AnchoredRead* read = nullptr;
  uint64_t position = 0;
};

// The signal table of each attached file, located once per call.
using AttachedSignal = LocatedSignalTable;
// Every attached file's signal table, in attachment order. The first file
// that fails, fails the call as a whole, told as one of that file: Io when
// it changed since it was attached (its message names the file, as any
// reader of it says), else the error with the file's path in front.
Result<std::vector<AttachedSignal>> locate_attached_signal(const Pod5Attachment& attachment);

// One row per read of `ids` that survives, in the order of `ids` (a row's
// `position` is its read's place there). The reads are taken in storage
// order, so a batch sweeps each file's signal table front to back. A read
// that is not anchored in `set` or attached, whose signal cannot be read or
// does not hold `ns` samples, or whose window holds fewer than `right` real
// samples is dropped. A file changed under the attachment is no fault of a
// read: once the reads are done every attached file is checked again, and a
// changed one fails the call as locate_attached_signal fails it, with no rows.
Result<std::vector<ExtractRow>> extract_rows(const AnchoredReadSet& set, std::span<const ReadId> ids,
                                             const Pod5Attachment& attachment,
                                             std::span<const AttachedSignal> signal, KmerLevelMap* kmers,
                                             const ExtractSettings& settings);

}  // namespace marrowfin
