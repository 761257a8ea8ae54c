// The cells of each copy of a read id that a file holds more than once,
// kept copy by copy through a rebuild.
//
// Columns file cells by read id, one per read; the copies of an id held
// twice would all take one row's cells. Each copy is found at its own place
// instead, and takes the cells of the row cell_owners gives it (when the old
// index describes the file, the row at its place).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/pod5/reader/read_index_entry.hpp"
#include "core/pod5/sidecar/gather.hpp"
#include "core/pod5/sidecar/model.hpp"
#include "core/pod5/sidecar/row_cells.hpp"

namespace marrowfin {

// Whether the file's scanned index (sorted by id) holds an id more than once.
bool holds_repeated_ids(std::span<const ReadIndexEntry> fresh);

// Of an index in index order (by id, the entries of one id by place), the
// last entry of each id it holds more than once: the copy its lookups serve.
std::vector<ReadIndexEntry> last_copies_of_repeated_ids(std::span<const ReadIndexEntry> index);

// Sorts the rows of an index (`rows`, as stored, no two at one place) into
// index order, as a Sidecar keeps them, and returns per row as stored: 1
// unless another row of its id gives a later place. A lookup of an id that
// the file holds more than once serves its last copy in storage order, and
// so takes the cells of that copy's row alone. Empty when no id is listed
// twice.
std::vector<char> sort_marking_last_copies(std::vector<ReadIndexEntry>& rows);

class RepeatedIdCells {
 public:
  // From a sidecar gathered numbered into `columns` (read through `cells`),
  // for the file whose scanned index is `fresh`: the cells of the row that
  // each index row of a repeated id takes (`copies`, per index row, as
  // CellOwners::copies), copied.
  RepeatedIdCells(std::span<const ReadIndexEntry> fresh, std::span<const size_t> copies,
                  const ColumnGatherer& columns, const GatheredRowCells& cells);

  // Puts the kept cells into the columns of `sidecar` (built from the same
  // gather): for each repeated id, a run of one entry per index row of that
  // id in place of the one entry of its first cell.
  void restore(Sidecar& sidecar) const;

 private:
  struct Column {
    std::string name;
    bool label = false;
    // Per repeated index row (as `ids`): the label text, or the score's bits.
    std::vector<std::optional<std::string>> texts;
    std::vector<std::optional<float>> scores;
  };
  std::vector<ReadId> ids_;  // one per index row of a repeated id, in index order
  std::vector<Column> columns_;
};

}  // namespace marrowfin
