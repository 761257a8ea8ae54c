/*
 * Serves a POD5 reader from the .p5s file beside it: hints, the stored read index and the
 * sidecar's path. Hints and path both start from the file's absolute path and identity, and give
 * nothing when either cannot be had. Hints treat a failure as an absence, while the index load
 * returns its Result to the caller. open_pod5_with_sidecar hands the one shared source to
 * FileReader::open.
 */
#include "core/pod5/sidecar/per_file_source.hpp"

#include "core/pod5/reader/read_index.hpp"
#include "core/pod5/settings.hpp"
#include "core/pod5/sidecar/gates.hpp"
#include "core/pod5/sidecar/index_load.hpp"
#include "core/util/alloc_guard.hpp"

namespace marrowfin {
namespace {

class PerFileSidecarSource final : public SidecarSource {
 public:
  // The gates of the per-file sidecar; any failure (a missing file included)
  // means no hints.
  std::optional<SidecarHints> hints(const FileReader& file) const override {
    if (!file.absolute_path()) return std::nullopt;
    auto identity = pod5_identity(file);
    if (!identity) return std::nullopt;
    std::string path = per_file_sidecar_path(*file.absolute_path());
    auto gated = catch_bad_alloc([&] { return open_per_file_sidecar(path, *identity); });
    // Three outcomes end here: the call failed or ran out of memory, it gave no sidecar, or the
    // sidecar is stale and its counts describe another file.
    if (!gated || !*gated || (*gated)->binding.stale) return std::nullopt;
    SidecarHints hints;
    hints.read_count = (*gated)->binding.origin.read_count;
    if (auto text = metadata_value((*gated)->open.metadata, "marrowfin:signal_batch_rows"))
      hints.signal_batch_rows = parse_signal_batch_rows(*text);
    return hints;
  }

  Result<std::shared_ptr<const ReadIndex>> read_index(const FileReader& file) const override {
    return read_persisted_index(file);
  }

  // A file whose identifier is not a UUID is never bound to a sidecar.
  std::optional<std::string> path(const FileReader& file) const override {
    if (!file.absolute_path() || !pod5_identity(file)) return std::nullopt;
    return per_file_sidecar_path(*file.absolute_path());
  }
};

}  // namespace

std::shared_ptr<const SidecarSource> per_file_sidecar_source() {
  static const auto source = std::make_shared<const PerFileSidecarSource>();
  return source;
}

Result<std::shared_ptr<FileReader>> open_pod5_with_sidecar(const std::string& path) {
  // Comes before the options are built, as the prefetch choice is read from the settings.
  load_process_settings();
  return FileReader::open(path, FileOpenOptions{!mmap_open_prefetch_disabled(), per_file_sidecar_source()});
}

}  // namespace marrowfin
