#include "core/pod5/sidecar_hints.hpp"

namespace marrowfin {

const std::optional<SidecarHints>& load_sidecar_batch_rows(const FileReader& file) {
  // No sidecar is read yet: every file counts as having none.
  return file.sidecar_cell.get_or_init([] { return std::optional<SidecarHints>{}; });
}

}  // namespace marrowfin
