// What a FileReader learns from the .p5s sidecar bound to its file.
#pragma once

#include <optional>

#include "core/pod5/reader/file_reader.hpp"

namespace marrowfin {

// Fills the reader's sidecar cell on first use (concurrent first callers wait
// for the one fill) and returns its value: the sidecar's per-batch signal row
// counts and claimed read count, or nothing when no sidecar is bound to the
// file. Never fails.
const std::optional<SidecarHints>& load_sidecar_batch_rows(const FileReader& file);

}  // namespace marrowfin
