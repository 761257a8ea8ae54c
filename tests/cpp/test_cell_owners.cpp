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
// order; read 5's id is held `held` times: from 2, read 6's place holds it
// too, and at 3 read 7's.
std::vector<ReadIndexEntry> file_reads(int held = 1) {
  std::vector<ReadIndexEntry> fresh;
  for (int k = 0; k < 8; ++k)
    fresh.push_back({id_of(k > 5 && k < 5 + held ? 5 : k), static_cast<uint32_t>(k / 4), static_cast<uint32_t>(k % 4)});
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
  std::map<int, int> cells;  // place -> the cell the read there is written with
  std::vector<size_t> lost;
  bool untouched = false;    // every row's cells stay with the read at its place
};

int place_of(const ReadIndexEntry& e) { return static_cast<int>(e.batch * 4 + e.row); }

Outcome decide(const std::vector<Row>& rows, bool placed = true, int held = 1) {
  const std::vector<ReadIndexEntry> fresh = file_reads(held);
  std::vector<ReadIndexEntry> entries;
  for (const Row& r : rows)
    entries.push_back({r.names < 0 ? ReadId{{0xEE}} : id_of(r.names),
                       r.place < 0 ? 9u : static_cast<uint32_t>(r.place / 4),
                       r.place < 0 ? 0u : static_cast<uint32_t>(r.place % 4)});
  const Cells cells(rows);
  const std::optional<CellOwners> owners = cell_owners(fresh, entries, placed, cells);
  Outcome out;
  auto put = [&](const ReadIndexEntry& copy, size_t row) {
    if (row != CellOwners::kNoRow && rows[row].cell >= 0) out.cells[place_of(copy)] = rows[row].cell;
  };
  if (!owners) {
    out.untouched = true;
    const std::vector<size_t> copies = copies_of_described_file(fresh, entries);
    for (size_t i = 0; i < fresh.size(); ++i) put(fresh[i], copies[i]);
    return out;
  }
  EXPECT_EQ(owners->ids.size(), rows.size());
  EXPECT_EQ(owners->copies.size(), held > 1 ? fresh.size() : 0);
  for (size_t i = 0; i < fresh.size(); ++i) {
    if (!owners->copies.empty()) {
      put(fresh[i], owners->copies[i]);
      continue;
    }
    // Cells are filed by read id: one owned row per read at most.
    size_t taken = CellOwners::kNoRow;
    for (size_t k = 0; k < rows.size(); ++k)
      if (owners->owned[k] && same_read_id(owners->ids[k], fresh[i].read_id)) {
        EXPECT_EQ(taken, CellOwners::kNoRow) << "read at place " << place_of(fresh[i]) << " owns two rows";
        taken = k;
      }
    put(fresh[i], taken);
  }
  out.lost = owners->lost;
  return out;
}

std::vector<Row> intact() {
  std::vector<Row> rows;
  for (int k = 0; k < 8; ++k) rows.push_back({k, k, 100 + k});
  return rows;
}

// Read k's own cell is 100 + k (at place k): every read takes its own cell
// or none.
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
  const std::vector<ReadIndexEntry> fresh = file_reads(2);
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
  EXPECT_FALSE(decide(doubled, true, 2).untouched);
}

// Read 5's id also lies at read 6's place (and, with `thrice`, at read 7's):
// rows naming it at each of those places agree with that place.
std::vector<Row> held_rows(bool thrice, std::vector<std::pair<size_t, Row>> edits, std::vector<Row> extra = {},
                           std::vector<size_t> removed = {}) {
  std::vector<Row> rows = intact();
  rows[6] = {5, 6, 106};
  if (thrice) rows[7] = {5, 7, 107};
  for (const auto& [k, row] : edits) rows[k] = row;
  for (size_t k : removed) rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(k));
  rows.insert(rows.end(), extra.begin(), extra.end());
  return rows;
}

// Place k's own cell is 100 + k.
std::map<int, int> own_places_but(std::vector<int> none) { return own_cells_but(std::move(none)); }

// A file of eight places, read 5's id at places 5 and 6 (and 7 when held
// three times): each copy takes the cells of an agreeing row at its own
// place, whatever other rows hold or lack.
struct HeldDamage {
  const char* name;
  bool thrice;
  std::vector<Row> rows;
  std::map<int, int> cells;
  std::vector<size_t> lost;
};

TEST(CellOwners, EachCopyOfAnIdHeldMoreThanOnceTakesItsOwnRow) {
  const std::vector<HeldDamage> damages = {
      {"a flipped id elsewhere", false, held_rows(false, {{2, {-1, 2, 102}}}), own_places_but({}), {}},
      {"a flipped id elsewhere, held three times", true, held_rows(true, {{2, {-1, 2, 102}}}), own_places_but({}),
       {}},
      {"two rows trading places elsewhere", false, held_rows(false, {{2, {2, 3, 102}}, {3, {3, 2, 103}}}),
       own_places_but({2, 3}), {2, 3}},
      {"two rows trading ids elsewhere, held three times", true,
       held_rows(true, {{2, {3, 2, 102}}, {3, {2, 3, 103}}}), own_places_but({2, 3}), {2, 3}},
      // Its row is that copy's alone: the copy whose row is gone takes none.
      {"a copy's row dropped beside a flipped id", false, held_rows(false, {{2, {-1, 2, 102}}}, {}, {6}),
       own_places_but({6}), {}},
      {"the last copy's id flipped", false, held_rows(false, {{6, {-1, 6, 106}}}), own_places_but({6}), {6}},
      {"the middle copy's id flipped, held three times", true, held_rows(true, {{6, {-1, 6, 106}}}),
       own_places_but({6}), {6}},
      // Two rows at one copy's place: that copy takes them only when they
      // hold the same cells; the other copies keep theirs.
      {"a copy's row duplicated", false, held_rows(false, {}, {{5, 6, 106}}), own_places_but({}), {}},
      {"two rows at a copy's place", false, held_rows(false, {}, {{5, 6, 555}}), own_places_but({6}), {6, 8}},
      {"two rows at a copy's place, held three times", true, held_rows(true, {}, {{5, 5, 555}}),
       own_places_but({5}), {5, 8}},
      // Copies that trade places between them each still agree: each row
      // goes to the copy at its place.
      {"copies trading places beside a flipped id", false,
       held_rows(false, {{2, {-1, 2, 102}}, {5, {5, 6, 105}}, {6, {5, 5, 106}}}),
       {{0, 100}, {1, 101}, {2, 102}, {3, 103}, {4, 104}, {5, 106}, {6, 105}, {7, 107}}, {}},
      // With no agreeing row, the id is one read for the rows claiming it,
      // and every copy takes what it takes.
      {"every copy's id flipped", false, held_rows(false, {{5, {-1, 5, 105}}, {6, {-1, 6, 106}}}),
       own_places_but({5, 6}), {5, 6}},
      {"every copy's id flipped, the same cells", false, held_rows(false, {{5, {-1, 5, 105}}, {6, {-1, 6, 105}}}),
       {{0, 100}, {1, 101}, {2, 102}, {3, 103}, {4, 104}, {5, 105}, {6, 105}, {7, 107}}, {}},
      {"one row naming the id at a wrong place, no copy's row", false,
       held_rows(false, {{5, {5, -1, 105}}}, {}, {6}), {{0, 100}, {1, 101}, {2, 102}, {3, 103}, {4, 104},
                                                      {5, 105}, {6, 105}, {7, 107}}, {}},
      // A row claiming the id and another read settles neither.
      {"a row claiming the id and another read", false, held_rows(false, {{5, {5, 3, 105}}}, {}, {3, 5}),
       own_places_but({3, 5, 6}), {4}},
  };
  for (const HeldDamage& d : damages) {
    Outcome out = decide(d.rows, true, d.thrice ? 3 : 2);
    EXPECT_FALSE(out.untouched) << d.name;
    EXPECT_EQ(out.cells, d.cells) << d.name;
    EXPECT_EQ(out.lost, d.lost) << d.name;
  }
}

}  // namespace
