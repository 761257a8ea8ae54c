// The read index persisted in a POD5 file's per-file sidecar.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "core/pod5/reader/file_reader.hpp"
#include "core/pod5/reader/read_index.hpp"
#include "core/pod5/sidecar/index_fit.hpp"
#include "core/util/result.hpp"

namespace marrowfin {

// The sidecar's index, or a null pointer when the file has no path, no
// sidecar lies beside it, or its file identifier is not a UUID (such a file
// cannot be bound to a sidecar: its reads are found by scanning). A sidecar
// that fails a gate, holds unreadable index columns, an index that does not
// describe the file's reads (IndexFit) or one read id twice where the reads
// table does not (the copy hides another read) is an error, never half
// trusted. Only the three index columns are decoded.
Result<std::shared_ptr<const ReadIndex>> read_persisted_index(const FileReader& file);

// Grows `entries` by the rows of one batch's index columns, each first
// checked by `fit` when one is given; faults name the sidecar at `path`.
Status append_index_rows(const arrow::RecordBatch& batch, const std::array<int, 3>& at,
                         std::vector<ReadIndexEntry>& entries, std::string_view path,
                         IndexFit* fit = nullptr);

}  // namespace marrowfin
