// The read index persisted in a POD5 file's per-file sidecar.
#pragma once

#include <optional>
#include <vector>

#include "core/pod5/reader/file_reader.hpp"
#include "core/pod5/reader/read_index.hpp"
#include "core/pod5/sidecar/index_fit.hpp"
#include "core/util/result.hpp"

namespace marrowfin {

// The sidecar's index entries in file order (not sorted), or nothing when
// the file has no path or no sidecar lies beside it. A file identifier that
// is not a UUID fails before any sidecar is looked at; a sidecar that fails a
// gate, holds unreadable index columns or an index that does not describe
// the file's reads (IndexFit) is an error, never half trusted.
// Only the three index columns are decoded.
Result<std::optional<std::vector<ReadIndexEntry>>> read_persisted_index(const FileReader& file);

// Grows `entries` by the rows of one batch's index columns, each first
// checked by `fit` when one is given.
Status append_index_rows(const arrow::RecordBatch& batch, const std::array<int, 3>& at,
                         std::vector<ReadIndexEntry>& entries, IndexFit* fit = nullptr);

}  // namespace marrowfin
