/*
 * Finds the record batches of a file's signal table, by two routes. The locator route asks the
 * cell in the file's sidecar view first and, when that gives null, parses the table again without
 * hints, so that the caller gets either a locator or the parse error. The row-count route parses
 * the table on its own and never touches the cell.
 */
#include "core/pod5/reader/signal_locator.hpp"

#include "core/pod5/reader/batch_row_runs.hpp"
#include "core/pod5/reader/sidecar_source.hpp"

namespace marrowfin {

std::shared_ptr<const SignalLocator> build_signal_locator(const FileReader& file) {
  const std::shared_ptr<const SidecarView> view = file.sidecar_view();
  return view->locator_cell.get([&]() -> std::shared_ptr<const SignalLocator> {
    auto table = signal_table_bytes(file.footer(), file.data(), file.size());
    if (!table) return nullptr;
    const auto& sidecar = sidecar_hints(file, *view);
    std::optional<std::vector<uint64_t>> hints;
    if (sidecar && sidecar->signal_batch_rows) {
      // Runs are expanded only when they name exactly the footer's batches.
      auto footer = ipc_file_footer(as_span(*table));
      auto blocks = footer ? ipc_footer_block_count(*footer) : Result<uint64_t>(0);
      if (blocks) hints = expand_batch_rows(*sidecar->signal_batch_rows, *blocks);
    }
    return locator_for_cache(as_span(*table), hints);
  });
}

Result<LocatedSignalTable> signal_locator(const FileReader& file) {
  MF_TRY_ASSIGN(ByteSpan table, file.signal_table_span());
  std::shared_ptr<const SignalLocator> locator = build_signal_locator(file);
  // Null also stands for a table that parses but has no batches or no rows, so this second parse
  // can succeed and give an empty locator.
  if (!locator) {
    MF_TRY_ASSIGN(SignalLocator parsed, parse_ipc_table(as_span(table), std::nullopt, std::nullopt));
    locator = std::make_shared<const SignalLocator>(std::move(parsed));
  }
  return LocatedSignalTable{file.display_name(), std::move(locator), table};
}

std::vector<uint64_t> signal_batch_rows(const FileReader& file) {
  auto table = signal_table_bytes(file.footer(), file.data(), file.size());
  if (!table) return {};
  return batch_rows_of_table(as_span(*table));
}

}  // namespace marrowfin
