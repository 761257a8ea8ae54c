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

std::optional<std::vector<ReadId>> cell_owners(std::span<const ReadIndexEntry> fresh,
                                               std::span<const ReadIndexEntry> rows, bool placed) {
  if (!placed || rows.empty()) return std::nullopt;
  // The rows whose place holds another read: none in a sidecar that
  // describes its file.
  const IdsByPlace places(fresh);
  std::vector<std::pair<size_t, ReadId>> elsewhere;
  for (size_t k = 0; k < rows.size(); ++k) {
    const std::optional<ReadId> there = places.at(rows[k].batch, rows[k].row);
    if (there && !same_read_id(*there, rows[k].read_id)) elsewhere.emplace_back(k, *there);
  }
  if (elsewhere.empty()) return std::nullopt;

  std::vector<ReadId> owners;
  owners.reserve(rows.size());
  for (const ReadIndexEntry& r : rows) owners.push_back(r.read_id);
  std::vector<ReadId> named = owners;
  std::sort(named.begin(), named.end(), id_less);
  const std::span<const ReadId> all_named(named);
  auto entry_id = [](const ReadIndexEntry& e) -> const ReadId& { return e.read_id; };
  auto own_id = [](const ReadId& id) -> const ReadId& { return id; };
  for (const auto& [k, there] : elsewhere) {
    const ReadId& id = rows[k].read_id;
    const bool damaged = occurrences(fresh, id, entry_id) < occurrences(all_named, id, own_id);
    if (damaged && occurrences(all_named, there, own_id) == 0) owners[k] = there;
  }
  return owners;
}

}  // namespace marrowfin
