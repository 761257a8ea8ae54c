#include "core/pod5/sidecar/full_load.hpp"

#include "core/pod5/sidecar/gather.hpp"
#include "core/pod5/sidecar/index_fit.hpp"
#include "core/pod5/sidecar/index_load.hpp"
#include "core/util/alloc_guard.hpp"

namespace marrowfin {
namespace {

// The whole sidecar, or with `checks_only` every check of it but only its
// design, origin and batch rows kept (what Reader.design needs: the same
// errors, without building an index or columns it would drop). With `fit`,
// its index is held to the file's reads table as well.
Result<Sidecar> load_bound(const GatedSidecar& gated, bool checks_only, IndexFit* fit) {
  auto& reader = *gated.open.reader;
  const arrow::Schema& schema = *reader.schema();
  MF_TRY_ASSIGN(auto at, index_column_positions(schema));
  MF_TRY_ASSIGN(ColumnGatherer columns,
                ColumnGatherer::classify(schema, kPerFileColumnMessages, checks_only));

  std::vector<ReadIndexEntry> entries;
  std::vector<ReadIndexEntry> scratch;  // one batch's rows, checked and dropped
  for (int i = 0; i < reader.num_record_batches(); ++i) {
    MF_TRY_ASSIGN(auto batch, read_sidecar_batch(reader, i));
    MF_TRY_ASSIGN(const arrow::FixedSizeBinaryArray* ids, read_id_column(*batch, at[0]));
    if (checks_only) {
      scratch.clear();
      MF_TRY(append_index_rows(*batch, at, scratch, fit));
    } else {
      MF_TRY(append_index_rows(*batch, at, entries, fit));
    }
    MF_TRY(columns.gather(*batch, *ids));
  }
  if (fit) {
    MF_TRY(fit->finish(gated.binding.origin));
  }

  Sidecar sidecar(std::move(entries));
  if (checks_only) {
    MF_TRY(columns.check_columns());
  } else {
    std::vector<AnnotationColumn> labels;
    std::vector<ScoreColumn> scores;
    for (auto& slot : columns.labels) {
      MF_TRY_ASSIGN(AnnotationColumn column,
                    annotation_column_from_arrow(slot.name, std::move(slot.gathered)));
      labels.push_back(std::move(column));
    }
    for (auto& slot : columns.scores) {
      MF_TRY_ASSIGN(ScoreColumn column, score_column_from_arrow(slot.name, std::move(slot.rows)));
      scores.push_back(std::move(column));
    }
    sidecar.put_columns(std::move(labels), std::move(scores));
  }
  if (auto text = metadata_value(gated.open.metadata, "marrowfin:design")) {
    auto design = Design::deserialize(*text);
    if (!design) return std::unexpected(design_metadata_error(design.error()));
    MF_TRY(design->validate());
    sidecar.design = std::move(*design);
  }
  sidecar.origin = gated.binding.origin;
  if (auto text = metadata_value(gated.open.metadata, "marrowfin:signal_batch_rows"))
    sidecar.signal_batch_rows = parse_signal_batch_rows(*text);
  return sidecar;
}


// With `file`, the sidecar's index must describe that file's reads
// (IndexFit); without, only the sidecar itself is checked.
Result<PerFileLoad> load_or_stale(const std::string& path, const Pod5Identity& identity, bool checks_only,
                                  const FileReader* file) {
  return catch_bad_alloc([&]() -> Result<PerFileLoad> {
    MF_TRY_ASSIGN(auto gated, open_per_file_sidecar(path, identity));
    if (!gated) return PerFileLoad();
    if (gated->binding.stale) return PerFileLoad(StaleSidecar{gated->binding.origin});
    std::optional<IndexFit> fit;
    if (file) {
      MF_TRY_ASSIGN(fit, IndexFit::of(*file, path));
    }
    MF_TRY_ASSIGN(Sidecar sidecar, load_bound(*gated, checks_only, fit ? &*fit : nullptr));
    return PerFileLoad(std::move(sidecar));
  });
}

Result<std::optional<Sidecar>> load_checked(const std::string& path, const Pod5Identity& identity,
                                            bool checks_only, const FileReader& file) {
  MF_TRY_ASSIGN(PerFileLoad loaded, load_or_stale(path, identity, checks_only, &file));
  if (auto* stale = std::get_if<StaleSidecar>(&loaded))
    return std::unexpected(stale_sidecar_error(path, stale->origin));
  if (auto* sidecar = std::get_if<Sidecar>(&loaded)) return std::optional<Sidecar>(std::move(*sidecar));
  return std::optional<Sidecar>();
}

}  // namespace

Result<PerFileLoad> load_per_file_sidecar_or_stale(const std::string& path, const Pod5Identity& identity) {
  return load_or_stale(path, identity, false, nullptr);
}

Result<std::optional<Sidecar>> load_per_file_sidecar(const std::string& path, const Pod5Identity& identity,
                                                     const FileReader& file) {
  return load_checked(path, identity, false, file);
}

Result<std::optional<Design>> load_sidecar_design(const FileReader& file, std::string_view pod5_path) {
  MF_TRY_ASSIGN(Pod5Identity identity, pod5_identity(file));
  MF_TRY_ASSIGN(auto sidecar,
                load_checked(per_file_sidecar_path(pod5_path), identity, /*checks_only=*/true, file));
  if (!sidecar) return std::optional<Design>();
  return std::move(sidecar->design);
}

}  // namespace marrowfin
