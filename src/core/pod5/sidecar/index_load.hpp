// The read index persisted in a POD5 file's per-file sidecar.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/pod5/reader/file_reader.hpp"
#include "core/pod5/reader/read_index.hpp"
#include "core/pod5/sidecar/model.hpp"
#include "core/util/result.hpp"

namespace marrowfin {

// The sidecar's index entries in file order (not sorted), or nothing when
// the file has no path or no sidecar lies beside it. A file identifier that
// is not a UUID fails before any sidecar is looked at; a sidecar that fails a
// gate or holds unreadable index columns is an error, never half trusted.
// Only the three index columns are decoded.
Result<std::optional<std::vector<ReadIndexEntry>>> read_persisted_index(const FileReader& file);

// A sidecar is trusted whole or not at all: its index must have as many
// rows as its metadata claims and as the file's reads table holds (counted
// from the batch headers alone), and every row must name a batch and row
// that table has. Refused with a message naming the sidecar at `path` and
// saying to rebuild it.
Status check_index_fits_file(const FileReader& file, std::string_view path, const SidecarOrigin& origin,
                             const std::vector<ReadIndexEntry>& entries);

// Grows `entries` by the rows of one batch's index columns.
Status append_index_rows(const arrow::RecordBatch& batch, const std::array<int, 3>& at,
                         std::vector<ReadIndexEntry>& entries);

}  // namespace marrowfin
