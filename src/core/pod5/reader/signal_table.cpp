/*
 * Cuts the signal table out of the file's bytes by its footer entry and parses its batch layout,
 * either into a shared locator or into a plain list of row counts. A failed parse comes back as
 * null or as an empty list, without its error.
 */
#include "core/pod5/reader/signal_table.hpp"

namespace marrowfin {

std::optional<ByteSpan> signal_table_bytes(const Footer& footer, const uint8_t* file, uint64_t size) {
  const EmbeddedFile* entry = footer.find(ContentType::SignalTable);
  if (!entry) return std::nullopt;
  uint64_t end;
  // The sum is tested for wrapping first: an offset near 2^64 plus a length could otherwise land
  // below `size` and pass.
  if (__builtin_add_overflow(entry->offset, entry->length, &end) || end > size) return std::nullopt;
  return ByteSpan{file + entry->offset, entry->length};
}

std::shared_ptr<const SignalLocator> locator_for_cache(std::span<const uint8_t> table,
                                                       const std::optional<std::vector<uint64_t>>& hints) {
  auto parsed = parse_ipc_table(table, hints, std::nullopt);
  if (!parsed || parsed->blocks.empty() || parsed->total_rows == 0) return nullptr;
  return std::make_shared<const SignalLocator>(std::move(*parsed));
}

std::vector<uint64_t> batch_rows_of_table(std::span<const uint8_t> table) {
  auto parsed = parse_ipc_table(table, std::nullopt, std::nullopt);
  if (!parsed) return {};
  std::vector<uint64_t> rows;
  rows.reserve(parsed->blocks.size());
  for (const IpcBlock& b : parsed->blocks) rows.push_back(b.row_count);
  return rows;
}

}  // namespace marrowfin
