#include "core/pod5/sidecar/cell_owners.hpp"

#include <algorithm>
#include <optional>

namespace marrowfin {
namespace {

bool id_less(const ReadId& a, const ReadId& b) { return read_id_key(a) < read_id_key(b); }

// How often `id` occurs in `sorted` (by id), each element's id taken by `id_of`.
template <class T, class IdOf>
size_t occurrences(std::span<const T> sorted, const ReadId& id, IdOf id_of) {
  auto lo = std::lower_bound(sorted.begin(), sorted.end(), id,
                             [&](const T& e, const ReadId& x) { return id_less(id_of(e), x); });
  auto hi = std::upper_bound(lo, sorted.end(), id,
                             [&](const ReadId& x, const T& e) { return id_less(x, id_of(e)); });
  return static_cast<size_t>(hi - lo);
}

// The file's read id at each place, from its scanned index (every row of
// every batch has one entry).
class IdsByPlace {
 public:
  explicit IdsByPlace(std::span<const ReadIndexEntry> fresh) {
    for (const ReadIndexEntry& e : fresh) {
      if (e.batch >= rows_.size()) rows_.resize(size_t{e.batch} + 1, 0);
      rows_[e.batch] = std::max<uint64_t>(rows_[e.batch], uint64_t{e.row} + 1);
    }
    first_.assign(rows_.size() + 1, 0);
    for (size_t b = 0; b < rows_.size(); ++b) first_[b + 1] = first_[b] + rows_[b];
    ids_.resize(first_.back());
    for (const ReadIndexEntry& e : fresh) ids_[first_[e.batch] + e.row] = e.read_id;
  }

  std::optional<ReadId> at(uint32_t batch, uint32_t row) const {
    if (batch >= rows_.size() || row >= rows_[batch]) return std::nullopt;
    return ids_[first_[batch] + row];
  }

 private:
  std::vector<uint64_t> rows_;
  std::vector<uint64_t> first_;
  std::vector<ReadId> ids_;
};

}  // namespace

std::optional<CellOwners> cell_owners(std::span<const ReadIndexEntry> fresh,
                                      std::span<const ReadIndexEntry> rows, bool placed) {
  if (rows.empty()) return std::nullopt;
  std::optional<IdsByPlace> places;
  if (placed) places.emplace(fresh);
  auto place_of = [&](const ReadIndexEntry& r) {
    return places ? places->at(r.batch, r.row) : std::optional<ReadId>();
  };
  // Every row at the place of the read it names: a sidecar that describes
  // its file.
  if (placed && std::all_of(rows.begin(), rows.end(), [&](const ReadIndexEntry& r) {
        const std::optional<ReadId> there = place_of(r);
        return there && same_read_id(*there, r.read_id);
      }))
    return std::nullopt;

  std::vector<ReadId> named;
  named.reserve(rows.size());
  for (const ReadIndexEntry& r : rows) named.push_back(r.read_id);
  std::sort(named.begin(), named.end(), id_less);
  const std::span<const ReadId> all_named(named);
  auto entry_id = [](const ReadIndexEntry& e) -> const ReadId& { return e.read_id; };
  auto own_id = [](const ReadId& id) -> const ReadId& { return id; };

  CellOwners owners;
  owners.ids.reserve(rows.size());
  bool moved = false;
  for (size_t k = 0; k < rows.size(); ++k) {
    const ReadId& id = rows[k].read_id;
    owners.ids.push_back(id);
    const std::optional<ReadId> there = place_of(rows[k]);
    if (there && same_read_id(*there, id)) continue;
    const size_t held = occurrences(fresh, id, entry_id);
    if (held >= occurrences(all_named, id, own_id)) continue;  // intact
    if (there && occurrences(all_named, *there, own_id) == 0) {
      owners.ids.back() = *there;
      moved = true;
      continue;
    }
    // Filed under a read the file lacks, the cells are written for no read.
    if (held == 0) continue;
    if (owners.owned.empty()) owners.owned.assign(rows.size(), 1);
    owners.owned[k] = 0;
  }
  if (!moved && owners.owned.empty()) return std::nullopt;
  return owners;
}

}  // namespace marrowfin
