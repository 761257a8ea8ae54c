#include "core/pod5/sidecar/index_load.hpp"

#include <algorithm>
#include <cstring>

#include "core/pod5/sidecar/gates.hpp"
#include "core/pod5/sidecar/index_fit.hpp"
#include "core/util/alloc_guard.hpp"

namespace marrowfin {

Status append_index_rows(const arrow::RecordBatch& batch, const std::array<int, 3>& at,
                         std::vector<ReadIndexEntry>& entries, std::string_view path, IndexFit* fit) {
  MF_TRY_ASSIGN(const arrow::FixedSizeBinaryArray* ids, read_id_column(batch, at[0], path));
  MF_TRY_ASSIGN(const arrow::UInt32Array* batches, u32_column(batch, at[1], "batch_idx", path));
  MF_TRY_ASSIGN(const arrow::UInt32Array* rows, u32_column(batch, at[2], "row_idx", path));
  size_t n = static_cast<size_t>(batch.num_rows());
  if (n == 0) return ok();
  if (fit) {
    MF_TRY(fit->check({batches->raw_values(), n}, {rows->raw_values(), n}, ids->GetValue(0)));
  }
  // The batch's bytes are read: growing by them is safe. Doubling keeps many
  // small batches linear.
  size_t first = entries.size();
  if (entries.capacity() - first < n) entries.reserve(std::max(first + n, 2 * entries.capacity()));
  entries.resize(first + n);
  // Null slots are not special: the stored values are taken as they are.
  const uint8_t* id = ids->GetValue(0);  // the values lie 16 bytes apart
  const uint32_t* b = batches->raw_values();
  const uint32_t* r = rows->raw_values();
  ReadIndexEntry* out = entries.data() + first;
  for (size_t i = 0; i < n; ++i, id += 16) {
    std::memcpy(out[i].read_id.bytes.data(), id, 16);
    out[i].batch = b[i];
    out[i].row = r[i];
  }
  return ok();
}

Result<std::shared_ptr<const ReadIndex>> read_persisted_index(const FileReader& file) {
  using Loaded = std::shared_ptr<const ReadIndex>;
  if (!file.absolute_path()) return Loaded();
  auto identity = pod5_identity(file);
  if (!identity) return Loaded();
  std::string path = per_file_sidecar_path(*file.absolute_path());
  return catch_bad_alloc([&]() -> Result<Loaded> {
    MF_TRY_ASSIGN(auto gated, open_per_file_sidecar(path, *identity));
    if (!gated) return Loaded();
    if (gated->binding.stale) return std::unexpected(stale_sidecar_error(path, stale_sidecar(*gated)));
    MF_TRY_ASSIGN(auto positions, index_column_positions(*gated->open.reader->schema(), path));
    // The same descriptor again, projected to the index columns: label and
    // score columns are never decoded, and the rows come from the very file
    // whose metadata passed the gates.
    MF_TRY_ASSIGN(auto projected,
                  reopen_projected(gated->open, {positions[0], positions[1], positions[2]}, path));
    MF_TRY_ASSIGN(auto at, index_column_positions(*projected->schema(), path));
    MF_TRY_ASSIGN(IndexFit fit, IndexFit::of(file, path));
    std::vector<ReadIndexEntry> entries;
    for (int i = 0; i < projected->num_record_batches(); ++i) {
      MF_TRY_ASSIGN(auto batch, read_sidecar_batch(*projected, i, path));
      MF_TRY(append_index_rows(*batch, at, entries, path, &fit));
    }
    MF_TRY(fit.finish(gated->binding.origin));
    auto index = std::make_shared<const ReadIndex>(std::move(entries), std::move(path));
    // One id twice, found for free in the sorted entries: a file may hold
    // an id twice, but a copy over another read's id hides that read. The
    // reads table tells the two apart.
    if (index->has_repeated_id()) MF_TRY(index->confirm_places(file));
    return Loaded(std::move(index));
  });
}

}  // namespace marrowfin
