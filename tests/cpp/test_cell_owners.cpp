#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/pod5/sidecar/cell_owners.hpp"

using namespace marrowfin;

namespace {

ReadId id_of(int read) {
  ReadId id;
  id.bytes[0] = static_cast<uint8_t>(read + 1);
  return id;
}

// A file of eight reads, 0 to 3 in batch 0 and 4 to 7 in batch 1, in id
// order; with `twice`, read 6's place holds read 5's id.
std::vector<ReadIndexEntry> file_reads(bool twice = false) {
  std::vector<ReadIndexEntry> fresh;
  for (int k = 0; k < 8; ++k)
    fresh.push_back({id_of(twice && k == 6 ? 5 : k), static_cast<uint32_t>(k / 4), static_cast<uint32_t>(k % 4)});
  std::stable_sort(fresh.begin(), fresh.end(),
                   [](const ReadIndexEntry& a, const ReadIndexEntry& b) { return a.read_id.bytes < b.read_id.bytes; });
  return fresh;
}

// A sidecar row: the read it names (-1: one the file lacks), the read whose
// place it gives (-1: past the table), and the one cell it holds (-1: none).
struct Row {
  int names;
  int place;
  int cell;
};

class Cells final : public RowCells {
 public:
  explicit Cells(const std::vector<Row>& rows) : rows_(rows) {}
  bool holds_any(size_t row) const override { return rows_[row].cell >= 0; }
  bool same(size_t a, size_t b) const override { return rows_[a].cell == rows_[b].cell; }

 private:
  const std::vector<Row>& rows_;
};

struct Outcome {
  std::map<int, int> cells;  // read -> the cell it takes
  std::vector<size_t> lost;
  bool untouched = false;    // every row's cells go to the read it names
};

Outcome decide(const std::vector<Row>& rows, bool placed = true, bool twice = false) {
  const std::vector<ReadIndexEntry> fresh = file_reads(twice);
  std::vector<ReadIndexEntry> entries;
  for (const Row& r : rows)
    entries.push_back({r.names < 0 ? ReadId{{0xEE}} : id_of(r.names),
                       r.place < 0 ? 9u : static_cast<uint32_t>(r.place / 4),
                       r.place < 0 ? 0u : static_cast<uint32_t>(r.place % 4)});
  const Cells cells(rows);
  const std::optional<CellOwners> owners = cell_owners(fresh, entries, placed, cells);
  Outcome out;
  auto read_of = [](const ReadId& id) { return id.bytes[0] - 1; };
  auto take = [&](const ReadId& id, size_t row) {
    if (rows[row].cell < 0) return;
    EXPECT_TRUE(out.cells.emplace(read_of(id), rows[row].cell).second) << "read " << read_of(id) << " twice";
  };
  if (!owners) {
    out.untouched = true;
    for (size_t k = 0; k < rows.size(); ++k) take(entries[k].read_id, k);
    return out;
  }
  EXPECT_EQ(owners->ids.size(), rows.size());
  for (size_t k = 0; k < rows.size(); ++k)
    if (owners->owned[k]) take(owners->ids[k], k);
  out.lost = owners->lost;
  return out;
}

std::vector<Row> intact() {
  std::vector<Row> rows;
  for (int k = 0; k < 8; ++k) rows.push_back({k, k, 100 + k});
  return rows;
}

// Read k's own cell is 100 + k: every read takes its own cell or none.
std::map<int, int> own_cells_but(std::vector<int> none) {
  std::map<int, int> cells;
  for (int k = 0; k < 8; ++k)
    if (std::find(none.begin(), none.end(), k) == none.end()) cells[k] = 100 + k;
  return cells;
}

TEST(CellOwners, AnIndexThatDescribesTheFileLeavesEveryRowToItsRead) {
  Outcome out = decide(intact());
  EXPECT_TRUE(out.untouched);
  EXPECT_EQ(out.cells, own_cells_but({}));
  std::vector<Row> fewer = intact();
  fewer.erase(fewer.begin() + 2);
  EXPECT_TRUE(decide(fewer).untouched);
}

struct Damage {
  const char* name;
  std::vector<Row> rows;
  std::map<int, int> cells;
  std::vector<size_t> lost;
  bool placed = true;
};

std::vector<Row> changed(std::vector<std::pair<size_t, Row>> edits, std::vector<Row> extra = {},
                         std::vector<size_t> removed = {}) {
  std::vector<Row> rows = intact();
  for (const auto& [k, row] : edits) rows[k] = row;
  for (size_t k : removed) rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(k));
  rows.insert(rows.end(), extra.begin(), extra.end());
  return rows;
}

TEST(CellOwners, EachReadTakesItsOwnCellsOrNone) {
  const std::vector<Damage> damages = {
      {"swapped ids", changed({{2, {5, 2, 102}}, {5, {2, 5, 105}}}), own_cells_but({2, 5}), {2, 5}},
      {"swapped places", changed({{2, {2, 5, 102}}, {5, {5, 2, 105}}}), own_cells_but({2, 5}), {2, 5}},
      // Each row claims both reads: the same cells do not settle either.
      {"swapped ids holding the same cells", changed({{2, {5, 2, 102}}, {5, {2, 5, 102}}}), own_cells_but({2, 5}),
       {2, 5}},
      {"ids rotated by one over three rows", changed({{1, {2, 1, 101}}, {2, {3, 2, 102}}, {3, {1, 3, 103}}}),
       own_cells_but({1, 2, 3}), {1, 2, 3}},
      {"next id copied, next row lost", changed({{3, {4, 3, 103}}}, {}, {4}), own_cells_but({3, 4}), {3}},
      {"next id copied at a usable place", changed({{3, {4, 3, 103}}}), own_cells_but({}), {}},
      {"flipped id at a usable place", changed({{3, {-1, 3, 103}}}), own_cells_but({}), {}},
      {"flipped id past the table", changed({{3, {-1, -1, 103}}}), own_cells_but({3}), {3}},
      {"flipped id and an extra row at one place", changed({{3, {-1, 3, 103}}}, {{-1, 3, 999}}),
       own_cells_but({3}), {3, 8}},
      {"flipped id and an extra copy of its cells at one place", changed({{3, {-1, 3, 103}}}, {{-1, 3, 103}}),
       own_cells_but({}), {}},
      {"index copied over the next row", changed({{4, {3, 3, 104}}}), own_cells_but({3, 4}), {3, 4}},
      {"whole row copied over the next row", changed({{4, {3, 3, 103}}}), own_cells_but({4}), {}},
      {"a row naming a read the file lacks at a taken place", changed({}, {{-1, 6, 999}}), own_cells_but({}), {8}},
      {"a row without cells loses nothing", changed({{3, {-1, -1, -1}}}), own_cells_but({3}), {}},
      // A row claiming two reads gives neither its cells, but counts as a
      // claim on both: the read at its place is claimed twice.
      {"an ambiguous row and a flipped id at one place", changed({{3, {-1, 3, 103}}}, {{4, 3, 555}}, {4}),
       own_cells_but({3, 4}), {3, 7}},
      // The same cells in both change nothing: one of the rows claiming the
      // read at that place claims another read too.
      {"an ambiguous row and a flipped id holding the same cells", changed({{3, {-1, 3, 103}}}, {{4, 3, 103}}, {4}),
       own_cells_but({3, 4}), {3, 7}},
      // Read 2's only row gives read 5's place, and read 5 has no row: the
      // row claims both, and so do its identical copies, every one lost.
      {"a row claiming two reads", changed({{2, {2, 5, 102}}}, {}, {5}), own_cells_but({2, 5}), {2}},
      {"a row claiming two reads, and its copy", changed({{2, {2, 5, 102}}}, {{2, 5, 102}}, {5}),
       own_cells_but({2, 5}), {2, 7}},
      {"a row claiming two reads, and two copies", changed({{2, {2, 5, 102}}}, {{2, 5, 102}, {2, 5, 102}}, {5}),
       own_cells_but({2, 5}), {2, 7, 8}},
      {"intact ids without places", intact(), own_cells_but({}), {}, false},
      {"flipped id without places", changed({{3, {-1, 3, 103}}}), own_cells_but({3}), {3}, false},
      {"next id copied without places", changed({{3, {4, 3, 103}}}), own_cells_but({3, 4}), {3, 4}, false},
  };
  for (const Damage& d : damages) {
    Outcome out = decide(d.rows, d.placed);
    EXPECT_FALSE(out.untouched) << d.name;
    EXPECT_EQ(out.cells, d.cells) << d.name;
    EXPECT_EQ(out.lost, d.lost) << d.name;
  }
}

TEST(CellOwners, RowsOfAnIdHeldTwiceEachAtItsOwnPlaceDescribeTheFile) {
  // Read 5's id also lies at read 6's place: rows naming it at both places
  // agree with their own places, so the index is intact whatever they hold,
  // and each row keeps its own cells.
  std::vector<Row> same = intact(), differ = intact(), one = intact();
  same[6] = {5, 6, 105};
  differ[6] = {5, 6, 106};
  one.erase(one.begin() + 6);
  const std::vector<ReadIndexEntry> fresh = file_reads(true);
  for (const auto* rows : {&same, &differ, &one}) {
    std::vector<ReadIndexEntry> entries;
    for (const Row& r : *rows)
      entries.push_back({id_of(r.names), static_cast<uint32_t>(r.place / 4), static_cast<uint32_t>(r.place % 4)});
    EXPECT_TRUE(rows_describe_file(fresh, entries, true));
    EXPECT_FALSE(cell_owners(fresh, entries, true, Cells(*rows)).has_value());
  }
  // Two rows at one place do not, even when they name the same read.
  std::vector<Row> doubled = intact();
  doubled.push_back({5, 5, 105});
  EXPECT_FALSE(decide(doubled, true, true).untouched);
}

TEST(CellOwners, AnIdTheFileHoldsTwiceIsOneReadInADamagedIndex) {
  // With rows 2 and 3 trading places, the claim rule decides: the two rows
  // of read 5 give it their cells only when they hold the same ones.
  std::vector<Row> same = changed({{2, {2, 3, 102}}, {3, {3, 2, 103}}, {6, {5, 6, 105}}});
  std::vector<Row> differ = changed({{2, {2, 3, 102}}, {3, {3, 2, 103}}, {6, {5, 6, 106}}});
  Outcome kept = decide(same, true, true);
  EXPECT_EQ(kept.cells, own_cells_but({2, 3, 6}));
  EXPECT_EQ(kept.lost, (std::vector<size_t>{2, 3}));
  Outcome dropped = decide(differ, true, true);
  EXPECT_EQ(dropped.cells, own_cells_but({2, 3, 5, 6}));
  EXPECT_EQ(dropped.lost, (std::vector<size_t>{2, 3, 5, 6}));
}

}  // namespace
