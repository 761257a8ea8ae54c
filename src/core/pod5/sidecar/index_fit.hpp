// A sidecar is trusted whole or not at all: its index must describe every
// read of its POD5 file, each at a batch and row the file's reads table has.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/pod5/reader/file_reader.hpp"
#include "core/pod5/sidecar/model.hpp"
#include "core/util/result.hpp"

namespace marrowfin {

// Holds the index rows of the sidecar at `path`, batch after batch, to the
// reads table of the POD5 file it is bound to. Every refusal names the
// sidecar and says to rebuild it.
class IndexFit {
 public:
  // The reads table's row count per batch, from its batch headers alone (no
  // batch is decoded).
  static Result<IndexFit> of(const FileReader& file, std::string_view path);

  // The next `batches.size()` index rows (their batch and row columns, and
  // their read ids 16 bytes apart for the message): each must name a batch
  // the table has and a row within it.
  Status check(std::span<const uint32_t> batches, std::span<const uint32_t> rows, const uint8_t* ids);

  // Once every row is in: as many rows as the sidecar claims (when it
  // claims a count) and as the file holds.
  Status finish(const SidecarOrigin& origin) const;

 private:
  IndexFit(std::vector<uint64_t> batch_rows, std::string path);
  Status refuse(const std::string& fault) const;

  std::vector<uint64_t> batch_rows_;
  // batch_rows_ and a 0 after them: a batch past the last one holds no row,
  // so one comparison a row checks both.
  std::vector<uint64_t> row_limits_;
  uint64_t file_rows_ = 0;
  uint64_t seen_ = 0;
  std::string path_;
};

}  // namespace marrowfin
