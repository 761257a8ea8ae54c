/*
 * Asks a file's sidecar through the source the file was opened with; without a source the answer
 * is empty, not an error.
 */
#include "core/pod5/reader/sidecar_source.hpp"

namespace marrowfin {

const std::optional<SidecarHints>& sidecar_hints(const FileReader& file, const SidecarView& view) {
  return view.hints_cell.get([&]() -> std::optional<SidecarHints> {
    const SidecarSource* source = file.sidecar_source();
    if (!source) return std::nullopt;
    return source->hints(file);
  });
}

std::optional<SidecarHints> load_sidecar_batch_rows(const FileReader& file) {
  // Copied out, as the cell belongs to a view the caller is not given.
  return sidecar_hints(file, *file.sidecar_view());
}

Result<std::shared_ptr<const ReadIndex>> load_sidecar_read_index(const FileReader& file) {
  const SidecarSource* source = file.sidecar_source();
  if (!source) return std::shared_ptr<const ReadIndex>{};
  return source->read_index(file);
}

}  // namespace marrowfin
