#include "core/pod5/sidecar/repeated_ids.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/pod5/reader/read_index_sort.hpp"

namespace marrowfin {
namespace {

constexpr size_t kNoRow = CellOwners::kNoRow;

// `entries` (sorted by id) with the entries of the ids in `repeated` (sorted,
// distinct) replaced by `runs`, which are sorted by id and keep their order
// within an id.
template <class Entry>
void replace_runs(std::vector<Entry>& entries, const std::vector<ReadId>& repeated, std::vector<Entry> runs) {
  std::erase_if(entries, [&](const Entry& e) {
    return std::binary_search(repeated.begin(), repeated.end(), e.read_id, read_id_less);
  });
  const auto middle = static_cast<std::ptrdiff_t>(entries.size());
  entries.insert(entries.end(), runs.begin(), runs.end());
  std::inplace_merge(entries.begin(), entries.begin() + middle, entries.end(),
                     [](const Entry& a, const Entry& b) { return read_id_less(a.read_id, b.read_id); });
}

}  // namespace

bool holds_repeated_ids(std::span<const ReadIndexEntry> fresh) {
  for (size_t i = 1; i < fresh.size(); ++i)
    if (same_read_id(fresh[i - 1].read_id, fresh[i].read_id)) return true;
  return false;
}

std::vector<ReadIndexEntry> last_copies_of_repeated_ids(std::span<const ReadIndexEntry> index) {
  std::vector<ReadIndexEntry> last;
  for (size_t i = 1; i < index.size(); ++i)
    if (same_read_id(index[i - 1].read_id, index[i].read_id) &&
        (i + 1 == index.size() || !same_read_id(index[i].read_id, index[i + 1].read_id)))
      last.push_back(index[i]);
  return last;
}

std::vector<char> sort_marking_last_copies(std::vector<ReadIndexEntry>& rows) {
  // Rows stored in index order, as a rebuild writes them, hold an id twice
  // only side by side: one pass tells, and usually finds none.
  bool ordered = true, repeated = false;
  for (size_t k = 1; k < rows.size() && ordered; ++k) {
    ordered = !index_order_less(rows[k], rows[k - 1]);
    repeated |= same_read_id(rows[k].read_id, rows[k - 1].read_id);
  }
  // Otherwise the read index's own sort (close to linear for random ids)
  // orders them and tells whether an id repeats; the rows as stored are
  // kept for the flags.
  std::vector<ReadIndexEntry> stored;
  if (!ordered) {
    stored = rows;
    repeated = sort_into_buckets(rows).repeated_id;
  }
  if (!repeated) return {};
  const std::vector<ReadIndexEntry>& as_stored = ordered ? rows : stored;
  std::vector<size_t> order(as_stored.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  if (!ordered)
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return index_order_less(as_stored[a], as_stored[b]); });
  std::vector<char> last(as_stored.size(), 1);
  for (size_t i = 1; i < order.size(); ++i)
    if (same_read_id(as_stored[order[i]].read_id, as_stored[order[i - 1]].read_id)) last[order[i - 1]] = 0;
  return last;
}

RepeatedIdCells::RepeatedIdCells(std::span<const ReadIndexEntry> fresh, std::span<const size_t> copies,
                                 const ColumnGatherer& columns, const GatheredRowCells& cells) {
  // The index rows of repeated ids, in index order (the order in which the
  // writer pairs a run with the rows of its id), and the row each takes.
  std::vector<size_t> row_of;
  for (size_t i = 0; i < fresh.size(); ++i) {
    const bool after = i > 0 && same_read_id(fresh[i - 1].read_id, fresh[i].read_id);
    const bool before = i + 1 < fresh.size() && same_read_id(fresh[i + 1].read_id, fresh[i].read_id);
    if (!after && !before) continue;
    ids_.push_back(fresh[i].read_id);
    row_of.push_back(i < copies.size() ? copies[i] : kNoRow);
  }

  auto cell_of = [&](size_t p, size_t column) {
    return row_of[p] == kNoRow ? GatheredRowCells::kNoCell : cells.cell(row_of[p], column);
  };
  for (size_t s = 0; s < columns.labels.size(); ++s) {
    Column& c = columns_.emplace_back();
    c.name = columns.labels[s].name;
    c.label = true;
    for (size_t p = 0; p < row_of.size(); ++p) {
      const uint64_t cell = cell_of(p, s);
      if (cell == GatheredRowCells::kNoCell)
        c.texts.emplace_back();
      else
        c.texts.emplace_back(columns.labels[s].gathered.texts[cell]);
    }
  }
  for (size_t s = 0; s < columns.scores.size(); ++s) {
    Column& c = columns_.emplace_back();
    c.name = columns.scores[s].name;
    for (size_t p = 0; p < row_of.size(); ++p) {
      const uint64_t cell = cell_of(p, columns.labels.size() + s);
      if (cell == GatheredRowCells::kNoCell)
        c.scores.emplace_back();
      else
        c.scores.emplace_back(std::bit_cast<float>(static_cast<uint32_t>(cell)));
    }
  }
}

void RepeatedIdCells::restore(Sidecar& sidecar) const {
  std::vector<ReadId> distinct = ids_;
  distinct.erase(std::unique(distinct.begin(), distinct.end(), same_read_id), distinct.end());
  // The runs of one column: for each repeated id with a cell in it, one
  // entry per index row (`entry` marks a row without a cell).
  auto runs = [&](auto held, auto entry) {
    std::vector<decltype(entry(size_t{0}))> out;
    for (size_t first = 0; first < ids_.size();) {
      size_t end = first + 1;
      while (end < ids_.size() && same_read_id(ids_[end], ids_[first])) ++end;
      bool any = false;
      for (size_t p = first; p < end; ++p) any |= held(p);
      for (size_t p = first; any && p < end; ++p) out.push_back(entry(p));
      first = end;
    }
    return out;
  };
  for (const Column& c : columns_) {
    if (c.label) {
      auto at = std::find_if(sidecar.annotations.begin(), sidecar.annotations.end(),
                             [&](const AnnotationColumn& a) { return a.name == c.name; });
      if (at == sidecar.annotations.end()) continue;  // a score column of that name took its place
      const std::vector<std::string>& labels = at->labels;
      auto entry = [&](size_t p) {
        if (!c.texts[p]) return LabelEntry{ids_[p], kNoLabelCell};
        // Every text a row holds is among the column's labels.
        auto text = std::lower_bound(labels.begin(), labels.end(), *c.texts[p]);
        const bool known = text != labels.end() && *text == *c.texts[p];
        return LabelEntry{ids_[p], known ? static_cast<uint16_t>(text - labels.begin()) : kNoLabelCell};
      };
      replace_runs(at->entries, distinct, runs([&](size_t p) { return c.texts[p].has_value(); }, entry));
    } else {
      auto at = std::find_if(sidecar.scores.begin(), sidecar.scores.end(),
                             [&](const ScoreColumn& a) { return a.name == c.name; });
      if (at == sidecar.scores.end()) continue;
      auto entry = [&](size_t p) {
        return ScoreEntry{ids_[p], c.scores[p] ? *c.scores[p] : std::numeric_limits<float>::quiet_NaN()};
      };
      replace_runs(at->entries, distinct, runs([&](size_t p) { return c.scores[p].has_value(); }, entry));
    }
  }
}

}  // namespace marrowfin
