// The POD5 files an extraction reads signal from, restricted to the reads a
// BAM scan anchored.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/pod5/reader/file_reader.hpp"
#include "core/util/general_error.hpp"
#include "core/util/read_id.hpp"

namespace marrowfin {

// Where one anchored read's signal lies and how to calibrate it.
struct AttachedRead {
  std::vector<uint64_t> signal_rows;
  uint64_t file = 0;  // position in Pod5Attachment::files
  float calibration_offset = 0.0f;
  float calibration_scale = 0.0f;
};

struct Pod5Attachment {
  std::vector<std::shared_ptr<FileReader>> files;  // kept open (mapped) for the attachment's life
  std::unordered_map<ReadId, AttachedRead> index;
};

// Orders reads as their signal is stored: file, then first signal row (0 for
// a read without rows).
using StorageKey = std::pair<uint64_t, uint64_t>;
inline StorageKey storage_key(const AttachedRead& read) {
  return {read.file, read.signal_rows.empty() ? 0 : read.signal_rows.front()};
}

// The positions in `ids` of the reads that are attached, ordered as their
// signal is stored; an id that is absent (nullopt) or not attached is left
// out.
std::vector<size_t> storage_order(const Pod5Attachment& attachment, std::span<const std::optional<ReadId>> ids);

// Replaces every directory by its entries with the extension "pod5" (not
// recursive), sorted in path order; other paths stay as given, in order.
GeneralResult<std::vector<std::string>> expand_pod5_paths(std::span<const std::string> paths);

// Opens and indexes every path on the worker pool, keeping only the `wanted`
// reads (sorted by id, distinct). A read found in several files belongs to
// the last of them in path order.
GeneralResult<Pod5Attachment> attach_pod5_files(std::span<const std::string> paths, std::span<const ReadId> wanted,
                                                const FileOpenOptions& options);

}  // namespace marrowfin
