/*
 * Looks for the sidecar that belongs to an open POD5 file and takes the hints from it. The
 * outcome, an empty one included, is kept in the reader's sidecar cell, so later calls return the
 * same value.
 */
#include "core/pod5/sidecar_hints.hpp"

#include "core/pod5/sidecar/gates.hpp"
#include "core/util/alloc_guard.hpp"

namespace marrowfin {
namespace {

// The gates of a per-file sidecar; any failure (a missing file included)
// means no hints.
std::optional<SidecarHints> read_hints(const FileReader& file) {
  if (!file.path()) return std::nullopt;
  auto identity = pod5_identity(file);
  if (!identity) return std::nullopt;
  std::string path = per_file_sidecar_path(*file.path());
  auto gated = catch_bad_alloc([&] { return open_per_file_sidecar(path, *identity); });
  // Running out of memory, failing a gate and being stale all end the same way: the caller works
  // without hints.
  if (!gated || !*gated || (*gated)->binding.stale) return std::nullopt;
  SidecarHints hints;
  hints.read_count = (*gated)->binding.origin.read_count;
  // The read count stands even when this key is absent.
  if (auto text = metadata_value((*gated)->open.metadata, "marrowfin:signal_batch_rows"))
    hints.signal_batch_rows = parse_signal_batch_rows(*text);
  return hints;
}

}  // namespace

const std::optional<SidecarHints>& load_sidecar_batch_rows(const FileReader& file) {
  return file.sidecar_cell.get_or_init([&] { return read_hints(file); });
}

}  // namespace marrowfin
