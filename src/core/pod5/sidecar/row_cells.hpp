// The label and score cells a numbered gather took from each row of a
// sidecar, told row by row, and their filing under the reads that take them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/pod5/sidecar/cell_owners.hpp"
#include "core/pod5/sidecar/gather.hpp"

namespace marrowfin {

class GatheredRowCells final : public RowCells {
 public:
  // `columns` gathered numbered from a sidecar of `rows` rows; held, not copied.
  GatheredRowCells(const ColumnGatherer& columns, size_t rows) : columns_(columns), rows_(rows) {}

  bool holds_any(size_t row) const override;
  bool same(size_t a, size_t b) const override;

  static constexpr uint64_t kNoCell = UINT64_MAX;
  // The cell of `row` in a column, the label columns first, then the score
  // columns: a label's text position, a score's bits, or kNoCell. A row with
  // two fields of one name holds the first one's cell, as a load keeps it.
  uint64_t cell(size_t row, size_t column) const;

 private:
  // Per row, one cell per column; built when first asked, as only rows
  // whose reads cannot be told at once are ever compared.
  const std::vector<uint64_t>& table() const;

  const ColumnGatherer& columns_;
  size_t rows_;
  mutable std::vector<uint64_t> table_;
  mutable bool built_ = false;
};

// Files each cell of `columns` (gathered numbered) under the read that takes
// the cells of its row, flagged as entered, and under its row's own id
// unflagged when no read does (a load still checks it).
void file_cells(ColumnGatherer& columns, const CellOwners& owners);

}  // namespace marrowfin
