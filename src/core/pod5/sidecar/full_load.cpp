#include "core/pod5/sidecar/full_load.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/pod5/arrow_columns.hpp"
#include "core/pod5/reader/index_places.hpp"
#include "core/pod5/sidecar/cell_owners.hpp"
#include "core/pod5/sidecar/gather.hpp"
#include "core/pod5/sidecar/index_fit.hpp"
#include "core/pod5/sidecar/index_load.hpp"
#include "core/pod5/sidecar/repeated_ids.hpp"
#include "core/pod5/sidecar/row_cells.hpp"
#include "core/util/alloc_guard.hpp"

namespace marrowfin {
namespace {

// `result`, with a fault of a label or score column or of the design told
// as one of the sidecar at `path`, as its index faults are.
template <class T>
Result<T> in_sidecar(Result<T> result, std::string_view path) {
  if (!result)
    if (const auto* parse = result.error().template as<err::Parse>())
      return fail(err::Parse{fmt::format("{}: {}", path, parse->text)});
  return result;
}

// How a load holds the sidecar's index.
struct IndexUse {
  // The POD5 file the index must describe (IndexFit, then its ids against
  // the reads table); none for a rebuild.
  const FileReader* file = nullptr;
  // For a rebuild: the file's scanned index, under whose reads the cells of
  // rows with damaged ids are filed, and where the rows whose cells went to
  // no read are told (when wanted).
  std::span<const ReadIndexEntry> fresh;
  DroppedRows* dropped = nullptr;
};

// The label and score columns, design, origin and batch rows that follow
// the index of a loaded sidecar; with `checks_only`, the columns are checked
// and not built.
Result<Sidecar> finish_load(const GatedSidecar& gated, std::vector<ReadIndexEntry> entries,
                            ColumnGatherer& columns, bool checks_only) {
  Sidecar sidecar(std::move(entries));
  if (checks_only) {
    MF_TRY(columns.check_columns());
  } else {
    std::vector<AnnotationColumn> labels;
    std::vector<ScoreColumn> scores;
    // A column's cells are flagged when some of them go to no read.
    for (auto& slot : columns.labels) {
      MF_TRY_ASSIGN(AnnotationColumn column,
                    annotation_column_from_arrow(slot.name, std::move(slot.gathered), slot.flags));
      labels.push_back(std::move(column));
    }
    for (auto& slot : columns.scores) {
      MF_TRY_ASSIGN(ScoreColumn column, score_column_from_arrow(slot.name, std::move(slot.rows), slot.flags));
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

// Sorts `entries` (as stored, just found to be the reads table's own) into
// index order; when they list an id more than once, a second pass over the
// batches flags each cell with its row's flag of sort_marking_last_copies,
// so that the columns enter the cells of each such id's last copy alone.
Status flag_last_copies(arrow::ipc::RecordBatchFileReader& reader, int id_at,
                        std::vector<ReadIndexEntry>& entries, ColumnGatherer& columns, const std::string& path) {
  const std::vector<char> last = sort_marking_last_copies(entries);
  if (last.empty()) return ok();
  auto changed = [&] { return fail(err::Parse{fmt::format("{} changed while it was read", path)}); };
  size_t first_row = 0;
  for (int i = 0; i < reader.num_record_batches(); ++i) {
    MF_TRY_ASSIGN(auto batch, read_sidecar_batch(reader, i, path));
    MF_TRY_ASSIGN(const arrow::FixedSizeBinaryArray* ids, read_id_column(*batch, id_at, path));
    const auto n = static_cast<size_t>(batch->num_rows());
    if (n > last.size() - first_row) return changed();
    MF_TRY(in_sidecar(columns.gather_flags(*batch, *ids, last.data() + first_row), path));
    first_row += n;
  }
  // A file written over between the passes can give other cells.
  bool same = first_row == last.size();
  for (const auto& slot : columns.labels) same &= slot.flags.size() == slot.gathered.rows.size();
  for (const auto& slot : columns.scores) same &= slot.flags.size() == slot.rows.size();
  if (!same) return changed();
  return ok();
}

// The whole sidecar at `path`, its index held to `file`; or with
// `checks_only` every check of it but only its design, origin and batch rows
// kept (what Reader.design needs: the same errors, without building an
// index or columns it would drop).
Result<Sidecar> load_trusted(const GatedSidecar& gated, const std::string& path, bool checks_only,
                             const FileReader& file) {
  auto& reader = *gated.open.reader;
  const arrow::Schema& schema = *reader.schema();
  MF_TRY_ASSIGN(auto at, index_column_positions(schema, path));
  MF_TRY_ASSIGN(ColumnGatherer columns,
                in_sidecar(ColumnGatherer::classify(schema, kPerFileColumnMessages, checks_only), path));
  MF_TRY_ASSIGN(IndexFit fit, IndexFit::of(file, path));

  std::vector<ReadIndexEntry> entries;
  for (int i = 0; i < reader.num_record_batches(); ++i) {
    MF_TRY_ASSIGN(auto batch, read_sidecar_batch(reader, i, path));
    MF_TRY_ASSIGN(const arrow::FixedSizeBinaryArray* ids, read_id_column(*batch, at[0], path));
    MF_TRY(append_index_rows(*batch, at, entries, path, &fit));
    MF_TRY(in_sidecar(columns.gather(*batch, *ids), path));
  }
  MF_TRY(fit.finish(gated.binding.origin));
  // The ids too: a damaged one would file its read's cells under a read the
  // file lacks.
  MF_TRY(check_index_places(file, entries, path));
  if (checks_only)
    entries = {};
  else
    MF_TRY(flag_last_copies(reader, at[0], entries, columns, path));
  return in_sidecar(finish_load(gated, std::move(entries), columns, checks_only), path);
}

// The rows `lost` (in row order), counted, with the ids they carry each once
// in the order of their first row.
DroppedRows dropped_rows(std::span<const ReadIndexEntry> rows, std::span<const size_t> lost) {
  DroppedRows dropped;
  dropped.rows = lost.size();
  std::vector<std::pair<ReadId, size_t>> named;  // (id, row)
  named.reserve(lost.size());
  for (size_t k : lost) named.emplace_back(rows[k].read_id, k);
  // Sorted by id, each id's first row first: that one is kept.
  std::sort(named.begin(), named.end(), [](const auto& a, const auto& b) {
    return std::pair(read_id_key(a.first), a.second) < std::pair(read_id_key(b.first), b.second);
  });
  named.erase(std::unique(named.begin(), named.end(),
                          [](const auto& a, const auto& b) { return same_read_id(a.first, b.first); }),
              named.end());
  std::sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  dropped.ids.reserve(named.size());
  for (const auto& [id, row] : named) dropped.ids.push_back(id);
  return dropped;
}

// The sidecar at `path` for a rebuild: see load_per_file_sidecar_or_stale.
Result<Sidecar> load_for_rebuild(const GatedSidecar& gated, const std::string& path,
                                 std::span<const ReadIndexEntry> fresh, DroppedRows* dropped) {
  auto& reader = *gated.open.reader;
  const arrow::Schema& schema = *reader.schema();
  const int id_at = find_column(schema, "read_id");
  if (id_at < 0) MF_TRY(index_column_positions(schema, path));  // names the missing read_id column
  const int batch_at = find_column(schema, "batch_idx"), row_at = find_column(schema, "row_idx");
  auto is_u32 = [&](int at) { return at >= 0 && schema.field(at)->type()->id() == arrow::Type::UINT32; };
  const bool placed = is_u32(batch_at) && is_u32(row_at);
  MF_TRY_ASSIGN(ColumnGatherer columns,
                in_sidecar(ColumnGatherer::classify(schema, kPerFileColumnMessages), path));

  // Every row's id and place first: whether each row's cells go to the read
  // it names depends on all of them.
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  std::vector<ReadIndexEntry> rows;
  for (int i = 0; i < reader.num_record_batches(); ++i) {
    MF_TRY_ASSIGN(auto batch, read_sidecar_batch(reader, i, path));
    MF_TRY_ASSIGN(const arrow::FixedSizeBinaryArray* ids, read_id_column(*batch, id_at, path));
    if (placed) {
      MF_TRY(append_index_rows(*batch, {id_at, batch_at, row_at}, rows, path));
    } else {
      for (int64_t r = 0; r < ids->length(); ++r) rows.push_back({ReadId::from_bytes(ids->GetValue(r)), 0, 0});
    }
    batches.push_back(std::move(batch));
  }
  // When they do not, or when the file holds an id twice, the cells are
  // gathered with their rows: for cell_owners to compare and file, and for
  // each copy of a repeated id to take its own row's.
  const bool described = rows_describe_file(fresh, rows, placed);
  const bool by_row = !described || holds_repeated_ids(fresh);
  size_t first_row = 0;
  for (const auto& batch : batches) {
    const auto& ids = static_cast<const arrow::FixedSizeBinaryArray&>(*batch->column(id_at));
    MF_TRY(in_sidecar(by_row ? columns.gather(*batch, ids, first_row) : columns.gather(*batch, ids), path));
    first_row += static_cast<size_t>(batch->num_rows());
  }
  std::optional<RepeatedIdCells> repeated;
  if (by_row) {
    const GatheredRowCells cells(columns, rows.size());
    if (described) {
      repeated.emplace(fresh, copies_of_described_file(fresh, rows), columns, cells);
    } else if (const std::optional<CellOwners> owners = cell_owners(fresh, rows, placed, cells)) {
      // The cells of rows that go to no read are still checked, and then
      // left out; the rows that held one are told.
      file_cells(columns, *owners);
      if (dropped) *dropped = dropped_rows(rows, owners->lost);
      if (!owners->copies.empty()) repeated.emplace(fresh, owners->copies, columns, cells);
    }
  }
  MF_TRY_ASSIGN(Sidecar sidecar,
                in_sidecar(finish_load(gated, std::move(rows), columns, /*checks_only=*/false), path));
  if (repeated) repeated->restore(sidecar);
  return sidecar;
}

// With `use.file`, the sidecar's index must describe that file's reads;
// without, the load is a rebuild's.
Result<PerFileLoad> load_or_stale(const std::string& path, const Pod5Identity& identity, bool checks_only,
                                  const IndexUse& use) {
  return catch_bad_alloc([&]() -> Result<PerFileLoad> {
    MF_TRY_ASSIGN(auto gated, open_per_file_sidecar(path, identity));
    if (!gated) return PerFileLoad();
    if (gated->binding.stale) return PerFileLoad(stale_sidecar(*gated));
    if (use.file) {
      MF_TRY_ASSIGN(Sidecar sidecar, load_trusted(*gated, path, checks_only, *use.file));
      return PerFileLoad(std::move(sidecar));
    }
    MF_TRY_ASSIGN(Sidecar sidecar, load_for_rebuild(*gated, path, use.fresh, use.dropped));
    return PerFileLoad(std::move(sidecar));
  });
}

Result<std::optional<Sidecar>> load_checked(const std::string& path, const Pod5Identity& identity,
                                            bool checks_only, const FileReader& file) {
  MF_TRY_ASSIGN(PerFileLoad loaded, load_or_stale(path, identity, checks_only, IndexUse{&file, {}}));
  if (auto* stale = std::get_if<StaleSidecar>(&loaded))
    return std::unexpected(stale_sidecar_error(path, *stale));
  if (auto* sidecar = std::get_if<Sidecar>(&loaded)) return std::optional<Sidecar>(std::move(*sidecar));
  return std::optional<Sidecar>();
}

}  // namespace

Result<PerFileLoad> load_per_file_sidecar_or_stale(const std::string& path, const Pod5Identity& identity,
                                                   std::span<const ReadIndexEntry> fresh,
                                                   DroppedRows* dropped) {
  return load_or_stale(path, identity, false, IndexUse{nullptr, fresh, dropped});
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
