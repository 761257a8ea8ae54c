// Rebuilding the per-file sidecar of an open POD5 file: a fresh read index,
// the labels, scores and design of a sidecar bound to the file carried over.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/pod5/reader/file_reader.hpp"
#include "core/pod5/sidecar/writer.hpp"
#include "core/util/result.hpp"

namespace marrowfin {

// Scans the reads table of `file` (opened from `pod5_path`) and writes
// `pod5_path` + ".p5s", keeping the columns and design of an existing sidecar
// of this file. A stale sidecar (bound to another file) is replaced, and so
// is an index that does not describe the file (its labels kept); any other
// fault of an existing sidecar is returned and the file left as it is; a
// sidecar that another process wrote, created or removed during the call is
// not overwritten, and neither is one beside a path that no longer names
// `file` as it was opened (replaced, removed or rewritten since: the
// sidecar there may be the other file's). Returns the number of index
// entries written. The reader's own caches are not touched.
Result<size_t> rebuild_sidecar(const FileReader& file, std::string_view pod5_path,
                               const SidecarWriteHooks* hooks = nullptr);

}  // namespace marrowfin
