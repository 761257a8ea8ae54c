// The signal table's bytes within a POD5 file, and its record-batch layout.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/pod5/footer.hpp"
#include "core/pod5/ipc/native_reader.hpp"
#include "core/pod5/reader/file_reader.hpp"

namespace marrowfin {

inline std::span<const uint8_t> as_span(ByteSpan s) { return {s.data, static_cast<size_t>(s.size)}; }

// The bytes of the first signal table listed in `footer`, or nullopt when
// there is none or it reaches past the end of the `size`-byte file.
std::optional<ByteSpan> signal_table_bytes(const Footer& footer, const uint8_t* file, uint64_t size);

// The locator worth caching for a signal table: nullptr when the table cannot
// be parsed, has no batches or has no rows.
std::shared_ptr<const SignalLocator> locator_for_cache(std::span<const uint8_t> table,
                                                       const std::optional<std::vector<uint64_t>>& hints);

// Per-batch row counts read from every batch header of a signal table (an
// empty list when they cannot be read).
std::vector<uint64_t> batch_rows_of_table(std::span<const uint8_t> table);

}  // namespace marrowfin
