// Under which read a rebuild files the label and score cells of each row of
// an old sidecar.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "core/pod5/reader/read_index_entry.hpp"
#include "core/util/read_id.hpp"

namespace marrowfin {

// One read id per row of `rows` (an old sidecar's index rows, in any order):
// the row's own id, unless that id is damaged. An id is damaged when more
// rows name it than the file holds it (a flipped bit names a read the file
// lacks; a neighbour's id copied names that neighbour twice); such a row
// whose place (batch, row) holds a read of the file that no row names is
// that read's row, and its cells are that read's. A row with an intact id
// keeps it wherever it is placed, and no read ever takes over a row of
// another read that some row names. `fresh` is the file's scanned index,
// sorted by id; without `placed` (no usable batch and row columns) every
// row keeps its id. Nothing when every row keeps its id.
std::optional<std::vector<ReadId>> cell_owners(std::span<const ReadIndexEntry> fresh,
                                               std::span<const ReadIndexEntry> rows, bool placed);

}  // namespace marrowfin
