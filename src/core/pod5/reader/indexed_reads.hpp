// Opening a private set of POD5 files and finding, for a known set of read
// ids, where each read's signal lies and how to calibrate it. Used by the
// junction-anchored extraction, which needs no ReadData, cache or dataset.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/pod5/reader/file_reader.hpp"
#include "core/util/read_id.hpp"
#include "core/util/result.hpp"

namespace marrowfin {

// One wanted read found in one file (the file in whose list it comes back).
struct IndexedRead {
  std::vector<uint64_t> signal_rows;  // rows of the file's signal table
  ReadId read_id;
  float calibration_offset = 0.0f;
  float calibration_scale = 0.0f;
};

// Opens every path on the worker pool, as FileReader::open does, each reader
// owned by the caller (not shared with the reader cache). One error fails the
// call, told as one of its file (in_file), and every reader already opened is
// released.
Result<std::vector<std::shared_ptr<FileReader>>> open_pod5_files_parallel(const std::vector<std::string>& paths,
                                                                        const FileOpenOptions& options);

// For each file, the wanted reads its read index holds, grouped by reads-table
// batch in ascending order and, within a batch, in ascending id order.
// `wanted` must be sorted by id bytes and hold no id twice. A file's index is
// made resident (loaded from its sidecar or scanned) whatever its size. An
// error is told as one of its file.
Result<std::vector<std::vector<IndexedRead>>> index_pod5_files_parallel(
    const std::vector<std::shared_ptr<FileReader>>& files, std::span<const ReadId> wanted);

// Releases one reader of such a list: the file is unmapped once nothing else
// holds it.
inline void drop_file_reader(std::shared_ptr<FileReader>& reader) { reader.reset(); }

}  // namespace marrowfin
