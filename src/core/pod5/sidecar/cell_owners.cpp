#include "core/pod5/sidecar/cell_owners.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace marrowfin {
namespace {

constexpr size_t kNoRead = SIZE_MAX;

// The reads of a file. A read is known by the position of its id's first
// entry in the file's scanned index (sorted by id), a copy (the read at one
// place) by the position of its own entry: an id held once has one copy,
// the read itself.
class FileReads {
 public:
  FileReads(std::span<const ReadIndexEntry> fresh, bool placed) : fresh_(fresh) {
    read_of_.resize(fresh.size());
    for (size_t i = 0; i < fresh.size(); ++i) {
      const bool again = i > 0 && same_read_id(fresh[i - 1].read_id, fresh[i].read_id);
      read_of_[i] = again ? read_of_[i - 1] : i;
      repeated_ |= again;
    }
    if (!placed) return;
    for (const ReadIndexEntry& e : fresh) {
      if (e.batch >= rows_.size()) rows_.resize(size_t{e.batch} + 1, 0);
      rows_[e.batch] = std::max<uint64_t>(rows_[e.batch], uint64_t{e.row} + 1);
    }
    first_.assign(rows_.size() + 1, 0);
    for (size_t b = 0; b < rows_.size(); ++b) first_[b + 1] = first_[b] + rows_[b];
    copies_.assign(first_.back(), kNoRead);
    for (size_t i = 0; i < fresh.size(); ++i) copies_[first_[fresh[i].batch] + fresh[i].row] = i;
  }

  size_t size() const { return fresh_.size(); }
  const ReadId& id(size_t read) const { return fresh_[read].read_id; }
  // Whether some id has more than one copy.
  bool repeated() const { return repeated_; }
  // The read of a copy.
  size_t read_of(size_t copy) const { return read_of_[copy]; }

  // The read `id` names, or kNoRead when the file lacks it.
  size_t named(const ReadId& id) const {
    auto at = std::lower_bound(fresh_.begin(), fresh_.end(), id,
                               [](const ReadIndexEntry& e, const ReadId& x) {
                                 return read_id_less(e.read_id, x);
                               });
    return at != fresh_.end() && same_read_id(at->read_id, id) ? static_cast<size_t>(at - fresh_.begin())
                                                               : kNoRead;
  }

  // The number of places, each a row of the reads table.
  size_t places() const { return copies_.size(); }

  // The place `row` gives, counted over the whole table, or kNoRead when it
  // cannot be used (no places, or one the reads table lacks).
  size_t place(const ReadIndexEntry& row) const {
    if (row.batch >= rows_.size() || row.row >= rows_[row.batch]) return kNoRead;
    return first_[row.batch] + row.row;
  }

  // The copy at the place `row` gives, or kNoRead when it cannot be used.
  size_t copy_at(const ReadIndexEntry& row) const {
    const size_t p = place(row);
    return p == kNoRead ? kNoRead : copies_[p];
  }

 private:
  std::span<const ReadIndexEntry> fresh_;
  std::vector<size_t> read_of_;   // per copy: its read
  bool repeated_ = false;
  std::vector<uint64_t> rows_;    // per batch: its rows
  std::vector<uint64_t> first_;   // per batch: its first place
  std::vector<size_t> copies_;    // per place: the copy there
};

// Whether every row agrees, and no two give one place. Rows of an id the
// file holds twice each agree with their own place then, so each keeps its
// own cells.
bool describe(const FileReads& reads, std::span<const ReadIndexEntry> rows) {
  std::vector<char> taken(reads.places(), 0);
  for (const ReadIndexEntry& r : rows) {
    const size_t place = reads.place(r), copy = reads.copy_at(r);
    if (copy == kNoRead || !same_read_id(reads.id(copy), r.read_id) || std::exchange(taken[place], 1))
      return false;
  }
  return true;
}

// The rows that agree with one copy, or else the rows that claim one read.
struct Group {
  size_t first = 0;     // the first of them
  size_t count = 0;
  bool same = true;     // every one holds the cells of the first
  bool alone = true;    // none of them claims another read too
};

}  // namespace

bool rows_describe_file(std::span<const ReadIndexEntry> fresh, std::span<const ReadIndexEntry> rows,
                        bool placed) {
  return describe(FileReads(fresh, placed), rows);
}

std::vector<size_t> copies_of_described_file(std::span<const ReadIndexEntry> fresh,
                                             std::span<const ReadIndexEntry> rows) {
  const FileReads reads(fresh, true);
  std::vector<size_t> copies(fresh.size(), CellOwners::kNoRow);
  for (size_t k = 0; k < rows.size(); ++k)
    if (const size_t copy = reads.copy_at(rows[k]); copy != kNoRead) copies[copy] = k;
  return copies;
}

std::optional<CellOwners> cell_owners(std::span<const ReadIndexEntry> fresh,
                                      std::span<const ReadIndexEntry> rows, bool placed,
                                      const RowCells& cells) {
  const FileReads reads(fresh, placed);
  if (describe(reads, rows)) return std::nullopt;
  // Per row: the copy at its place, and the read it names (looked up only
  // when the copy there bears another id).
  std::vector<size_t> there(rows.size()), named(rows.size());
  for (size_t k = 0; k < rows.size(); ++k) {
    there[k] = reads.copy_at(rows[k]);
    named[k] = there[k] != kNoRead && same_read_id(reads.id(there[k]), rows[k].read_id)
                   ? reads.read_of(there[k])
                   : reads.named(rows[k].read_id);
  }
  auto agrees = [&](size_t k) { return there[k] != kNoRead && named[k] == reads.read_of(there[k]); };

  // Groups by copy for agreeing rows, by read (its first copy) for claims:
  // a read is claimed only when none of its copies has an agreeing row, so
  // the two never share a group.
  std::vector<Group> groups(reads.size());
  std::vector<char> agreeing(reads.size(), 0);  // per read: a copy of it has an agreeing row
  auto join = [&](size_t group, size_t k) {
    Group& g = groups[group];
    if (g.count++ == 0)
      g.first = k;
    else if (g.same && !cells.same(g.first, k))
      g.same = false;
  };
  for (size_t k = 0; k < rows.size(); ++k)
    if (agrees(k)) {
      agreeing[named[k]] = 1;
      join(there[k], k);
    }
  // What a row that does not agree claims: a read without an agreeing row.
  auto claim = [&](size_t read) { return read != kNoRead && !agreeing[read] ? read : kNoRead; };
  for (size_t k = 0; k < rows.size(); ++k) {
    if (agrees(k)) continue;
    const size_t by_name = claim(named[k]), by_place = there[k] == kNoRead ? kNoRead : claim(reads.read_of(there[k]));
    // A row claiming two reads may be either's: neither read can be settled
    // by it, however many rows (its own copies among them) hold its cells.
    const bool both = by_name != kNoRead && by_place != kNoRead;
    for (size_t read : {by_name, by_place})
      if (read != kNoRead) {
        join(read, k);
        groups[read].alone &= !both;
      }
  }
  // The row whose cells a group takes, or none.
  auto source = [&](size_t group) {
    if (group == kNoRead) return kNoRead;
    const Group& g = groups[group];
    if (g.count == 0 || !g.same || !g.alone) return kNoRead;
    return g.first;
  };

  // A row is the source of one group at most: only a row claiming two reads
  // is in two groups, and it settles neither.
  CellOwners owners;
  owners.ids.reserve(rows.size());
  for (const ReadIndexEntry& r : rows) owners.ids.push_back(r.read_id);
  owners.owned.assign(rows.size(), 0);
  for (size_t group = 0; group < reads.size(); ++group) {
    const size_t k = source(group);
    if (k == kNoRead) continue;
    owners.ids[k] = reads.id(group);
    owners.owned[k] = 1;
  }
  // Each copy takes the cells of its own group, or with no agreeing row of
  // its read, those its read takes.
  if (reads.repeated()) {
    owners.copies.resize(reads.size());
    for (size_t copy = 0; copy < reads.size(); ++copy)
      owners.copies[copy] = source(agreeing[reads.read_of(copy)] ? copy : reads.read_of(copy));
  }
  // A row gives its cells when a group it is in takes them: from it, or
  // from a row holding the same cells.
  for (size_t k = 0; k < rows.size(); ++k) {
    const bool given = agrees(k) ? source(there[k]) != kNoRead
                                 : source(claim(named[k])) != kNoRead ||
                                       (there[k] != kNoRead && source(claim(reads.read_of(there[k]))) != kNoRead);
    if (!given && cells.holds_any(k)) owners.lost.push_back(k);
  }
  return owners;
}

}  // namespace marrowfin
