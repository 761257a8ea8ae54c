// Whether a read index loaded from a .p5s sidecar is the reads table's own:
// every entry's id the id stored at its place, every row of the table named
// by exactly one entry. A damaged id would otherwise make its read vanish:
// lookups of it miss, and nothing else looks at the entry again.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/pod5/reader/file_reader.hpp"
#include "core/pod5/reader/read_index_entry.hpp"
#include "core/util/result.hpp"

namespace marrowfin {

// One sequential pass over the entries and one over the reads table's
// read-id column, comparing keyed fingerprints (batches whose ids are not
// 16 bytes wide are not compared, as the scan skips them). Nothing when the
// entries (in any order) are the table's ids at their places; otherwise the
// first disagreement, found by a second, exact pass and worded to follow
// the index's name ("places read {} at batch {} row {}, which holds read
// {}"). Errors are the reads table's.
Result<std::optional<std::string>> index_disagreement(const FileReader& file,
                                                      std::span<const ReadIndexEntry> entries);

// The faults of an entry placed outside the reads table.
std::string batch_beyond_table(const ReadId& id, uint64_t batch, uint64_t batches);
std::string row_beyond_batch(const ReadId& id, uint64_t row, uint64_t batch, uint64_t rows);

// The refusal of the sidecar at `sidecar` whose index does not describe its
// file's reads: "{sidecar} {fault}; rebuild it with `Reader.build_index()`".
Pod5Error sidecar_index_refusal(std::string_view sidecar, std::string_view fault);

// index_disagreement as a refusal of the sidecar at `sidecar`.
Status check_index_places(const FileReader& file, std::span<const ReadIndexEntry> entries,
                          std::string_view sidecar);

}  // namespace marrowfin
