/*
 * Turns cells gathered column by column into a row-by-row table, and files them under the reads
 * that take them. cell, holds_any and same all go through table(), which is filled on first use
 * and then kept. file_cells changes ids and flags but neither row numbers nor values, so a table
 * built before it still holds.
 */
#include "core/pod5/sidecar/row_cells.hpp"

#include <algorithm>
#include <bit>

namespace marrowfin {
namespace {

// Widening 32 bits to 64 leaves the upper half zero, so no score, not even a NaN, can equal
// kNoCell; 1.0 becomes 0x3F800000.
uint64_t score_cell(float score) { return std::bit_cast<uint32_t>(score); }

ReadId& entry_id(std::pair<ReadId, uint32_t>& label) { return label.first; }
ReadId& entry_id(ScoreEntry& score) { return score.read_id; }

// The cells of one column (`entries`, numbered by `sidecar_rows`) filed and
// flagged.
template <class Entry>
void file_column(std::vector<Entry>& entries, const std::vector<size_t>& sidecar_rows, std::vector<char>& flags,
                 const CellOwners& owners) {
  flags.resize(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    // The owners are looked up by sidecar row, not by i, so the cells of one row get the same id
    // and flag in every column.
    entry_id(entries[i]) = owners.ids[sidecar_rows[i]];
    flags[i] = owners.owned[sidecar_rows[i]];
  }
}

}  // namespace

const std::vector<uint64_t>& GatheredRowCells::table() const {
  if (built_) return table_;
  const size_t width = columns_.labels.size() + columns_.scores.size();
  // Laid out row after row: with two label columns and one score column, the score of row 4 is at
  // 4 * 3 + 2 = 14.
  table_.assign(rows_ * width, kNoCell);
  // The first cell gathered from a row is the one a load keeps.
  auto put = [&](size_t row, size_t column, uint64_t value) {
    uint64_t& at = table_[row * width + column];
    if (at == kNoCell) at = value;
  };
  for (size_t s = 0; s < columns_.labels.size(); ++s) {
    const auto& slot = columns_.labels[s];
    for (size_t i = 0; i < slot.sidecar_rows.size(); ++i) put(slot.sidecar_rows[i], s, slot.gathered.rows[i].second);
  }
  for (size_t s = 0; s < columns_.scores.size(); ++s) {
    const auto& slot = columns_.scores[s];
    for (size_t i = 0; i < slot.sidecar_rows.size(); ++i)
      put(slot.sidecar_rows[i], columns_.labels.size() + s, score_cell(slot.rows[i].score));
  }
  built_ = true;
  return table_;
}

uint64_t GatheredRowCells::cell(size_t row, size_t column) const {
  return table()[row * (columns_.labels.size() + columns_.scores.size()) + column];
}

bool GatheredRowCells::holds_any(size_t row) const {
  const size_t width = columns_.labels.size() + columns_.scores.size();
  const uint64_t* cells = table().data() + row * width;
  return std::any_of(cells, cells + width, [](uint64_t c) { return c != kNoCell; });
}

bool GatheredRowCells::same(size_t a, size_t b) const {
  const size_t width = columns_.labels.size() + columns_.scores.size();
  const uint64_t* cells = table().data();
  // Scores compare as bits: 0.0 and -0.0 differ, while NaNs of one bit pattern match.
  return std::equal(cells + a * width, cells + (a + 1) * width, cells + b * width);
}

void file_cells(ColumnGatherer& columns, const CellOwners& owners) {
  for (size_t s = 0; s < columns.labels.size(); ++s) {
    auto& slot = columns.labels[s];
    file_column(slot.gathered.rows, slot.sidecar_rows, slot.flags, owners);
  }
  for (size_t s = 0; s < columns.scores.size(); ++s) {
    auto& slot = columns.scores[s];
    file_column(slot.rows, slot.sidecar_rows, slot.flags, owners);
  }
}

}  // namespace marrowfin
