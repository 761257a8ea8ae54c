// Which read a rebuild gives the label and score cells of each row of an
// old sidecar.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/pod5/reader/read_index_entry.hpp"
#include "core/util/read_id.hpp"

namespace marrowfin {

// What deciding needs of the rows' label and score cells.
class RowCells {
 public:
  virtual ~RowCells() = default;
  // Whether row `row` holds a label or score cell.
  virtual bool holds_any(size_t row) const = 0;
  // Whether rows `a` and `b` hold the same cell in every label and score
  // column, an absent cell counting as a value.
  virtual bool same(size_t a, size_t b) const = 0;
};

// Who takes the cells of each row.
struct CellOwners {
  std::vector<ReadId> ids;  // per row: the read that takes its cells (its own id when none does)
  std::vector<char> owned;  // per row: 1 when `ids` takes its cells
  std::vector<size_t> lost;  // the rows holding a cell that goes to no read, in row order
  // Per entry of the file's scanned index, when the file holds an id more
  // than once: the row whose cells that copy takes, or kNoRow. Empty
  // otherwise. Columns file cells by read id, so these say which cells each
  // copy of such an id is written with.
  std::vector<size_t> copies;
  static constexpr size_t kNoRow = SIZE_MAX;
};

// For the rows of an old sidecar's index (`rows`, in any order), which read
// takes the cells of each.
//
// A row agrees when the place it gives (batch, row) holds the read it
// names, and a copy of a read (the read at one place) with one agreeing row
// takes that row's cells. Each copy of a read id the file holds more than
// once is found at its own place, so an agreeing row there is that copy's
// alone. Every other row claims the read it names (when the file holds it)
// and the read at its place (when the place can be used), each only when no
// copy of that read has an agreeing row; here an id held more than once is
// one read, whose copies all take the cells it takes. A row claiming two
// reads is ambiguous and gives its cells to neither, and no read it claims
// takes any cells, however many rows (its own copies among them) hold the
// same ones. A read claimed by one row takes that row's cells; a copy with
// two or more agreeing rows, or a read claimed by two or more rows, takes
// none unless all of those rows hold the same cells. So a read takes all its
// cells from one row, never those of a row that may be another read's.
//
// `fresh` is the file's scanned index, sorted by id; without `placed` (no
// usable batch and row columns) no row's place can be used. Nothing when
// the rows describe the file (below).
std::optional<CellOwners> cell_owners(std::span<const ReadIndexEntry> fresh,
                                      std::span<const ReadIndexEntry> rows, bool placed,
                                      const RowCells& cells);

// Whether every row agrees and no two give one place: each row's cells then
// stay with the row of the file at its place, whatever the cells are, for a
// read id the file holds twice too.
bool rows_describe_file(std::span<const ReadIndexEntry> fresh, std::span<const ReadIndexEntry> rows,
                        bool placed);

// For rows that describe the file, CellOwners::copies: each copy of an id
// the file holds more than once takes the cells of the row at its place.
std::vector<size_t> copies_of_described_file(std::span<const ReadIndexEntry> fresh,
                                             std::span<const ReadIndexEntry> rows);

}  // namespace marrowfin
