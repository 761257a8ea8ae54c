#include "core/pod5/reader/batch_lengths.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "core/pod5/compression/vbz.hpp"

namespace marrowfin {
namespace {

// The body bytes a block can have: its stated length, but never more than
// the table holds (a hostile length must not widen the bound).
uint64_t body_room(const IpcBlock& block, uint64_t table_size) {
  return block.body_length < 0 ? 0 : std::min(static_cast<uint64_t>(block.body_length), table_size);
}

}  // namespace

BatchLengthCheck batch_length_check(std::span<const uint8_t> table, std::string_view table_name,
                                    uint64_t min_row_bytes) {
  return [table, name = std::string(table_name), min_row_bytes](size_t b, const IpcBlock& block,
                                                               uint64_t rows_before) -> Status {
    const uint64_t room = body_room(block, table.size());
    uint64_t fits = room / min_row_bytes;
    if (block.row_count > fits) {
      MF_TRY_ASSIGN(bool compressed, batch_body_compressed(table, block.offset));
      if (compressed) {
        fits = room > UINT64_MAX / kZstdMaxExpansion ? UINT64_MAX : room * kZstdMaxExpansion / min_row_bytes;
      }
    }
    if (block.row_count > fits) {
      // A count above 2^63 - 1 is a negative length in the file: shown as stored.
      return fail(err::InvalidArrowIpc{
          fmt::format("{} batch {} claims {} rows, more than its body of {} bytes can hold", name, b,
                      static_cast<int64_t>(block.row_count), block.body_length)});
    }
    if (block.row_count > static_cast<uint64_t>(INT64_MAX) - rows_before) {
      return fail(
          err::InvalidArrowIpc{fmt::format("{} rows add up to more than 2^63 - 1 at batch {}", name, b)});
    }
    return ok();
  };
}

}  // namespace marrowfin
