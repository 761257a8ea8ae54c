#include "core/pod5/sidecar/cell_owners.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace marrowfin {
namespace {

constexpr size_t kNoRead = SIZE_MAX;

// The reads of a file, each known by the position of its id's first entry
// in the file's scanned index (sorted by id): an id held twice is one read.
class FileReads {
 public:
  FileReads(std::span<const ReadIndexEntry> fresh, bool placed) : fresh_(fresh) {
    if (!placed) return;
    for (const ReadIndexEntry& e : fresh) {
      if (e.batch >= rows_.size()) rows_.resize(size_t{e.batch} + 1, 0);
      rows_[e.batch] = std::max<uint64_t>(rows_[e.batch], uint64_t{e.row} + 1);
    }
    first_.assign(rows_.size() + 1, 0);
    for (size_t b = 0; b < rows_.size(); ++b) first_[b + 1] = first_[b] + rows_[b];
    reads_.assign(first_.back(), kNoRead);
    size_t read = 0;
    for (size_t i = 0; i < fresh.size(); ++i) {
      if (i == 0 || !same_read_id(fresh[i - 1].read_id, fresh[i].read_id)) read = i;
      reads_[first_[fresh[i].batch] + fresh[i].row] = read;
    }
  }

  size_t size() const { return fresh_.size(); }
  const ReadId& id(size_t read) const { return fresh_[read].read_id; }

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
  size_t places() const { return reads_.size(); }

  // The place `row` gives, counted over the whole table, or kNoRead when it
  // cannot be used (no places, or one the reads table lacks).
  size_t place(const ReadIndexEntry& row) const {
    if (row.batch >= rows_.size() || row.row >= rows_[row.batch]) return kNoRead;
    return first_[row.batch] + row.row;
  }

  // The read at the place `row` gives, or kNoRead when it cannot be used.
  size_t at(const ReadIndexEntry& row) const {
    const size_t p = place(row);
    return p == kNoRead ? kNoRead : reads_[p];
  }

 private:
  std::span<const ReadIndexEntry> fresh_;
  std::vector<uint64_t> rows_;   // per batch: its rows
  std::vector<uint64_t> first_;  // per batch: its first place
  std::vector<size_t> reads_;    // per place: the read there
};

// Whether every row agrees, and no two give one place. Rows of an id the
// file holds twice each agree with their own place then, so each keeps its
// own cells.
bool describe(const FileReads& reads, std::span<const ReadIndexEntry> rows) {
  std::vector<char> taken(reads.places(), 0);
  for (const ReadIndexEntry& r : rows) {
    const size_t place = reads.place(r), read = reads.at(r);
    if (read == kNoRead || !same_read_id(reads.id(read), r.read_id) || std::exchange(taken[place], 1))
      return false;
  }
  return true;
}

// The rows that agree with one read, or else the rows that claim it.
struct Group {
  size_t first = 0;     // the first of them
  size_t count = 0;
  bool agreeing = false;
  bool same = true;     // every one holds the cells of the first
  bool alone = true;    // none of them claims another read too
};

}  // namespace

bool rows_describe_file(std::span<const ReadIndexEntry> fresh, std::span<const ReadIndexEntry> rows,
                        bool placed) {
  return describe(FileReads(fresh, placed), rows);
}

std::optional<CellOwners> cell_owners(std::span<const ReadIndexEntry> fresh,
                                      std::span<const ReadIndexEntry> rows, bool placed,
                                      const RowCells& cells) {
  const FileReads reads(fresh, placed);
  if (describe(reads, rows)) return std::nullopt;
  // Per row: the read at its place, and the read it names (looked up only
  // when the two differ).
  std::vector<size_t> there(rows.size()), named(rows.size());
  for (size_t k = 0; k < rows.size(); ++k) {
    there[k] = reads.at(rows[k]);
    named[k] = there[k] != kNoRead && same_read_id(reads.id(there[k]), rows[k].read_id)
                   ? there[k]
                   : reads.named(rows[k].read_id);
  }
  auto agrees = [&](size_t k) { return there[k] != kNoRead && named[k] == there[k]; };

  std::vector<Group> groups(reads.size());
  auto join = [&](size_t read, size_t k) {
    Group& g = groups[read];
    if (g.count++ == 0)
      g.first = k;
    else if (g.same && !cells.same(g.first, k))
      g.same = false;
  };
  for (size_t k = 0; k < rows.size(); ++k)
    if (agrees(k)) {
      groups[named[k]].agreeing = true;
      join(named[k], k);
    }
  // What a row that does not agree claims: a read without an agreeing row.
  auto claim = [&](size_t read) { return read != kNoRead && !groups[read].agreeing ? read : kNoRead; };
  for (size_t k = 0; k < rows.size(); ++k) {
    if (agrees(k)) continue;
    const size_t by_name = claim(named[k]), by_place = claim(there[k]);
    // A row claiming two reads may be either's: neither read can be settled
    // by it, however many rows (its own copies among them) hold its cells.
    const bool both = by_name != kNoRead && by_place != kNoRead;
    for (size_t read : {by_name, by_place})
      if (read != kNoRead) {
        join(read, k);
        groups[read].alone &= !both;
      }
  }
  // The row whose cells a read takes, or none.
  auto source = [&](size_t read) {
    if (read == kNoRead) return kNoRead;
    const Group& g = groups[read];
    if (g.count == 0 || !g.same || !g.alone) return kNoRead;
    return g.first;
  };

  // A row is the source of one read at most: only a row claiming two reads
  // is in two groups, and it settles neither.
  CellOwners owners;
  owners.ids.reserve(rows.size());
  for (const ReadIndexEntry& r : rows) owners.ids.push_back(r.read_id);
  owners.owned.assign(rows.size(), 0);
  for (size_t read = 0; read < reads.size(); ++read) {
    const size_t k = source(read);
    if (k == kNoRead) continue;
    owners.ids[k] = reads.id(read);
    owners.owned[k] = 1;
  }
  // A row gives its cells when a read of its group takes them: from it, or
  // from a row holding the same cells.
  for (size_t k = 0; k < rows.size(); ++k) {
    const bool given = agrees(k) ? source(named[k]) != kNoRead
                                 : source(claim(named[k])) != kNoRead || source(claim(there[k])) != kNoRead;
    if (!given && cells.holds_any(k)) owners.lost.push_back(k);
  }
  return owners;
}

}  // namespace marrowfin
