// Under which read a rebuild files the label and score cells of each row of
// an old sidecar.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "core/pod5/reader/read_index_entry.hpp"
#include "core/util/read_id.hpp"

namespace marrowfin {

// Whose cells each row of an old sidecar holds.
struct CellOwners {
  std::vector<ReadId> ids;  // per row: the read its cells go to
  // Per row: 0 when its cells go to no read; empty when every row's go to one.
  std::vector<char> owned;
};

// For each row of `rows` (an old sidecar's index rows, in any order), the
// read whose cells it holds. An id is damaged when more rows name it than
// the file holds it (a flipped bit names a read the file lacks; a
// neighbour's id copied names that neighbour twice). A row whose place
// (batch, row) holds the read it names, or whose id is intact, keeps its id
// wherever it is placed. A row with a damaged id whose place holds a read
// of the file that no row names is that read's row. Any other row naming a
// read of the file by a damaged id (its place unusable, or holding a read
// some row names) gives its cells to no read: it cannot be told from the
// row of the read it names, and no read ever takes the cells of another
// read's row. (One naming a read the file lacks keeps its id: nothing is
// written for it.) `fresh` is the file's scanned index, sorted by id;
// without `placed` (no usable batch and row columns) no row's place can be
// used. Nothing when every row keeps its id.
std::optional<CellOwners> cell_owners(std::span<const ReadIndexEntry> fresh,
                                      std::span<const ReadIndexEntry> rows, bool placed);

}  // namespace marrowfin
