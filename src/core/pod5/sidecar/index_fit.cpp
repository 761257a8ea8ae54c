#include "core/pod5/sidecar/index_fit.hpp"

#include <fmt/format.h>

#include "core/pod5/reader/reads_batches.hpp"

namespace marrowfin {

IndexFit::IndexFit(std::vector<uint64_t> batch_rows, std::string path)
    : batch_rows_(std::move(batch_rows)), path_(std::move(path)) {
  for (uint64_t n : batch_rows_) file_rows_ += n;  // no overflow: the framing's rows add up below 2^63
}

Result<IndexFit> IndexFit::of(const FileReader& file, std::string_view path) {
  MF_TRY_ASSIGN(std::vector<uint64_t> rows, read_batch_rows(file));
  return IndexFit(std::move(rows), std::string(path));
}

Status IndexFit::refuse(const std::string& fault) const {
  return fail(err::Parse{fmt::format("{} {}; rebuild it with `Reader.build_index()`", path_, fault)});
}

Status IndexFit::check(std::span<const ReadIndexEntry> entries) {
  const uint64_t batches = batch_rows_.size();
  for (const ReadIndexEntry& e : entries) {
    if (e.batch >= batches) {
      return refuse(fmt::format("places read {} in batch {}, but the reads table has {} batches",
                                e.read_id.to_string(), e.batch, batches));
    }
    if (e.row >= batch_rows_[e.batch]) {
      return refuse(fmt::format("places read {} at row {} of batch {}, which has {} rows", e.read_id.to_string(),
                                e.row, e.batch, batch_rows_[e.batch]));
    }
  }
  seen_ += entries.size();
  return ok();
}

Status IndexFit::finish(const SidecarOrigin& origin) const {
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
