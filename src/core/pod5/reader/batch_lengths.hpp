// Row counts taken from an embedded table's IPC framing, held to what the
// batches' bodies can store, before any count reaches a caller.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/pod5/ipc/native_reader.hpp"
#include "core/util/result.hpp"

namespace marrowfin {

// Bytes every reads-table row takes in an uncompressed body at the least:
// its 16-byte read id.
inline constexpr uint64_t kReadsTableMinRowBytes = 16;

// For parse_ipc_footer: fails with InvalidArrowIpc naming `table_name` and
// the batch when a batch claims more rows than its body (within the table)
// has room for at `min_row_bytes` each (a compressed body may expand by
// zstd's largest ratio), or when the rows add up to more than 2^63 - 1.
// `table` must outlive the check.
BatchLengthCheck batch_length_check(std::span<const uint8_t> table, std::string_view table_name,
                                    uint64_t min_row_bytes);

}  // namespace marrowfin
