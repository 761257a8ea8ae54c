/*
 * Checks that a sidecar's index rows point into the reads table of its POD5 file and that there
 * are as many of them as reads. `of` fixes the row count of each batch, each `check` adds its rows
 * to a running total, and `finish` judges that total, so it means something only after the last
 * `check`.
 */
#include "core/pod5/sidecar/index_fit.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/pod5/reader/index_places.hpp"
#include "core/pod5/reader/reads_batches.hpp"

namespace marrowfin {

IndexFit::IndexFit(std::vector<uint64_t> batch_rows, std::string path)
    : batch_rows_(std::move(batch_rows)), path_(std::move(path)) {
  for (uint64_t n : batch_rows_) file_rows_ += n;  // no overflow: the framing's rows add up below 2^63
  row_limits_ = batch_rows_;
  row_limits_.push_back(0);
}

Result<IndexFit> IndexFit::of(const FileReader& file, std::string_view path) {
  MF_TRY_ASSIGN(std::vector<uint64_t> rows, read_batch_rows(file));
  return IndexFit(std::move(rows), std::string(path));
}

Status IndexFit::refuse(const std::string& fault) const {
  return std::unexpected(sidecar_index_refusal(path_, fault));
}

Status IndexFit::check(std::span<const uint32_t> batches, std::span<const uint32_t> rows, const uint8_t* ids) {
  // Loaded with every index: one pass without branches, the offending row
  // looked for only once the pass has found one.
  const uint64_t last = batch_rows_.size();
  const uint64_t* limits = row_limits_.data();
  bool bad = false;
  // For batches of 100 and 40 rows the limits are {100, 40, 0}: batch 7 is clamped to 2, where
  // even row 0 fails `0 >= 0`, so a wild batch number never reads past the limits.
  for (size_t i = 0; i < batches.size(); ++i) bad |= rows[i] >= limits[std::min<uint64_t>(batches[i], last)];
  seen_ += batches.size();
  if (!bad) return ok();
  for (size_t i = 0; i < batches.size(); ++i) {
    const ReadId id = ReadId::from_bytes(ids + 16 * i);
    if (batches[i] >= last) return refuse(batch_beyond_table(id, batches[i], last));
    if (rows[i] >= batch_rows_[batches[i]])
      return refuse(row_beyond_batch(id, rows[i], batches[i], batch_rows_[batches[i]]));
  }
  return ok();
}

Status IndexFit::finish(const SidecarOrigin& origin) const {
  // Compared before the file's count, so a sidecar at odds with its own claim is called damaged
  // rather than mismatched.
  if (origin.read_count && *origin.read_count != seen_) {
    return refuse(
        fmt::format("holds {} index rows but says it has {} reads: it is damaged", seen_, *origin.read_count));
  }
  if (seen_ != file_rows_) {
    return refuse(fmt::format("holds {} index rows for the {} reads of its POD5 file", seen_, file_rows_));
  }
  return ok();
}

}  // namespace marrowfin
