// The seam between the reading layer and the .p5s sidecar store.
//
// The reader asks a file's sidecar two things: hints (per-batch signal row
// counts and a claimed read count) and a persisted read index. The sidecar
// layer answers through a `SidecarSource` handed to `FileReader::open` in
// `FileOpenOptions`; the reading layer never includes the sidecar layer. A
// file opened without one counts as having no sidecar.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/pod5/reader/file_reader.hpp"
#include "core/util/result.hpp"

namespace marrowfin {

class ReadIndex;  // read_index.hpp

class SidecarSource {
 public:
  virtual ~SidecarSource() = default;

  // What the sidecar bound to `file` says about it, or nothing when no usable
  // sidecar is bound to it. Never fails: any fault means no hints.
  virtual std::optional<SidecarHints> hints(const FileReader& file) const = 0;

  // The sidecar's persisted read index for `file`; a null pointer when there
  // is none and the reads table must be scanned instead.
  virtual Result<std::shared_ptr<const ReadIndex>> read_index(const FileReader& file) const = 0;

  // Where `file`'s sidecar lies (an absolute path), whether or not a file is
  // there; nothing when no sidecar can be bound to the file. Asks no file
  // system.
  virtual std::optional<std::string> path(const FileReader& file) const = 0;
};

// Fills the view's hints cell on first use (concurrent first callers wait
// for the one fill) from the file's sidecar source and returns its value:
// the sidecar's per-batch signal row counts and claimed read count, or
// nothing when no sidecar is bound to the file. Never fails.
const std::optional<SidecarHints>& sidecar_hints(const FileReader& file, const SidecarView& view);
// The same for the sidecar at the file's path now.
std::optional<SidecarHints> load_sidecar_batch_rows(const FileReader& file);

// The persisted index of the file's sidecar, or a null pointer when the file
// has no sidecar source or the source has no index for it.
Result<std::shared_ptr<const ReadIndex>> load_sidecar_read_index(const FileReader& file);

}  // namespace marrowfin
