#include "core/pod5/sidecar/columns.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace marrowfin {
namespace {

Status check_column_name(std::string_view name) {
  if (name.empty() || is_reserved_column_name(name))
    return fail(err::Parse{fmt::format("'{}' is not a valid annotation name", name)});
  return ok();
}

// Sorted by read id, stably, and one entry per read (the first gathered).
// Rows gathered from a sidecar's sorted index are usually in order already
// and unique: one pass tells, and then nothing moves.
template <class Entry>
void sort_and_dedupe(std::vector<Entry>& entries) {
  bool ordered = true, repeated = false;
  if (!entries.empty()) {
    auto previous = read_id_key(entries[0].read_id);
    for (size_t i = 1; i < entries.size() && ordered; ++i) {
      auto key = read_id_key(entries[i].read_id);
      ordered = !(key < previous);
      repeated |= key == previous;
      previous = key;
    }
  }
  if (ordered && !repeated) return;
  auto less = [](const Entry& x, const Entry& y) { return read_id_key(x.read_id) < read_id_key(y.read_id); };
  if (!ordered) std::stable_sort(entries.begin(), entries.end(), less);
  auto last = std::unique(entries.begin(), entries.end(),
                          [](const Entry& x, const Entry& y) { return same_read_id(x.read_id, y.read_id); });
  entries.erase(last, entries.end());
}

// Only the entries whose flag is set, in their order; all when there are no
// flags.
template <class Entry>
void keep_entered(std::vector<Entry>& entries, std::span<const char> entered) {
  if (entered.empty()) return;
  size_t kept = 0;
  for (size_t i = 0; i < entries.size(); ++i)
    if (entered[i]) entries[kept++] = entries[i];
  entries.resize(kept);
}

}  // namespace

uint32_t GatheredLabels::intern(std::string_view text) {
  auto [at, added] = positions_.try_emplace(std::string(text), static_cast<uint32_t>(texts.size()));
  if (added) texts.emplace_back(text);
  return at->second;
}

Result<AnnotationColumn> annotation_column_from_arrow(std::string_view name, GatheredLabels gathered,
                                                      std::span<const char> entered) {
  MF_TRY(check_column_name(name));
  // Texts are interned: at most one is empty, and rows are searched for it
  // only when there is one.
  auto empty = std::find_if(gathered.texts.begin(), gathered.texts.end(),
                            [](const std::string& t) { return t.empty(); });
  if (empty != gathered.texts.end()) {
    auto position = static_cast<uint32_t>(empty - gathered.texts.begin());
    for (const auto& [id, text] : gathered.rows)
      if (text == position)
        return fail(err::Parse{fmt::format("empty label for read {} (omit unassigned reads instead)",
                                           id.to_string())});
  }

  // The texts rows use, in byte order; equal texts share one label.
  std::vector<char> used(gathered.texts.size(), 0);
  for (const auto& row : gathered.rows) used[row.second] = 1;
  std::vector<uint32_t> order;
  for (uint32_t i = 0; i < used.size(); ++i)
    if (used[i]) order.push_back(i);
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return gathered.texts[a] < gathered.texts[b]; });
  AnnotationColumn column;
  column.name = std::string(name);
  std::vector<uint32_t> label_of(gathered.texts.size(), 0);
  for (uint32_t i : order) {
    if (column.labels.empty() || column.labels.back() != gathered.texts[i])
      column.labels.push_back(std::move(gathered.texts[i]));
    label_of[i] = static_cast<uint32_t>(column.labels.size() - 1);
  }
  if (column.labels.size() > kMaxLabels)
    return fail(err::Parse{
        fmt::format("{} distinct labels exceed the annotation limit of {}", column.labels.size(),
                    kMaxLabels)});

  column.entries.resize(gathered.rows.size());
  for (size_t i = 0; i < gathered.rows.size(); ++i)
    column.entries[i] = {gathered.rows[i].first, static_cast<uint16_t>(label_of[gathered.rows[i].second])};
  keep_entered(column.entries, entered);
  sort_and_dedupe(column.entries);
  return column;
}

Result<ScoreColumn> score_column_from_arrow(std::string_view name, std::vector<ScoreEntry> rows,
                                            std::span<const char> entered) {
  MF_TRY(check_column_name(name));
  for (const ScoreEntry& e : rows)
    if (std::isnan(e.score))
      return fail(err::Parse{fmt::format("NaN score for read {} in '{}' (omit unscored reads instead)",
                                         e.read_id.to_string(), name)});
  keep_entered(rows, entered);
  sort_and_dedupe(rows);
  return ScoreColumn{std::string(name), std::move(rows)};
}

}  // namespace marrowfin
