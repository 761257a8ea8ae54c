// Rebuilding the per-file sidecar of an open POD5 file: a fresh read index,
// the labels, scores and design of a sidecar bound to the file carried over.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/pod5/reader/file_reader.hpp"
#include "core/pod5/sidecar/writer.hpp"
#include "core/util/result.hpp"

namespace marrowfin {

// What a rebuild did.
struct RebuiltSidecar {
  size_t entries = 0;  // index entries written
  // When it replaced a stale sidecar that held labels, scores or a design,
  // or dropped the cells of rows whose reads cannot be told: what was
  // discarded, told as a warning to its caller.
  std::optional<std::string> discarded;
};

// Scans the reads table of `file` (opened from `pod5_path`) and writes
// `pod5_path` + ".p5s", keeping the columns and design of an existing sidecar
// of this file. A stale sidecar (bound to another file) is replaced, and so
// is an index that does not describe the file (its labels kept, but for
// those of rows whose reads cannot be told, which are discarded); any other
// fault of an existing sidecar is returned and the file left as it is; a
// sidecar that another process wrote, created or removed during the call is
// not overwritten, and neither is one beside a path that no longer names
// `file` as it was opened (replaced, removed or rewritten since: the
// sidecar there may be the other file's). The reader's own caches are not
// touched.
Result<RebuiltSidecar> rebuild_sidecar(const FileReader& file, std::string_view pod5_path,
                               const SidecarWriteHooks* hooks = nullptr);

}  // namespace marrowfin
