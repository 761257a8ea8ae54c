// The full load of a per-file sidecar: index, label and score columns,
// design and signal batch rows, every part checked.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <variant>

#include "core/pod5/reader/file_reader.hpp"
#include "core/pod5/reader/read_index_entry.hpp"
#include "core/pod5/sidecar/gates.hpp"
#include "core/pod5/sidecar/model.hpp"
#include "core/util/result.hpp"

namespace marrowfin {

// No sidecar at the path, the loaded sidecar, or a stale one (not loaded:
// what it said of its origin and what it holds, for callers that replace it).
using PerFileLoad = std::variant<std::monostate, Sidecar, StaleSidecar>;

// For build_index, which replaces the index and keeps the rest: its index
// is not held to the file's reads, and its batch_idx and row_idx columns may
// be missing or damaged (the read_id column, which ties the cells to reads,
// may not). Each row's label and score cells are filed under the read
// cell_owners gives it, `fresh` being the file's scanned index (sorted by
// id); the loaded index entries are the rows as stored. With `dropped`, the
// rows holding a cell that went to no read are told there.
Result<PerFileLoad> load_per_file_sidecar_or_stale(const std::string& path, const Pod5Identity& identity,
                                                   std::span<const ReadIndexEntry> fresh = {},
                                                   DroppedRows* dropped = nullptr);

// The whole sidecar, with a stale sidecar as its error, and an index that
// does not describe the reads of `file`, the POD5 file it is bound to,
// refused (IndexFit, then every entry's id against the reads table):
// nothing when there is no file.
Result<std::optional<Sidecar>> load_per_file_sidecar(const std::string& path, const Pod5Identity& identity,
                                                     const FileReader& file);

// The design stored in the per-file sidecar of an open POD5 file opened
// from `pod5_path`: the whole sidecar is loaded and checked, so a damaged
// column, or an index that does not describe the file's reads, fails here
// too. Nothing without sidecar or design.
Result<std::optional<Design>> load_sidecar_design(const FileReader& file, std::string_view pod5_path);

}  // namespace marrowfin
