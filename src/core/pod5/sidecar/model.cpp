/*
 * Keeps a sidecar's label and score columns in two lists sorted by name, so that a lookup is a
 * binary search. The put methods uphold that order and keep a name out of one list when it enters
 * the other; the choosing methods turn a failed lookup into an error that lists what is available.
 * Index entries are sorted as they are set. A design is checked as a whole by `validate`, and the
 * helpers at the end give sidecar errors their common wording.
 */
#include "core/pod5/sidecar/model.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace marrowfin {
namespace {

// Compares a column with a bare name, the argument order `std::lower_bound` uses, so a search
// needs no column built around the name.
template <class Column>
auto name_less() {
  return [](const Column& c, std::string_view n) { return std::string_view(c.name) < n; };
}

// Replaces the column of the same name or inserts at the lower bound; either way the list stays
// sorted with one column per name, provided it was so before.
template <class Column>
void put_sorted(std::vector<Column>& columns, Column column) {
  auto at = std::lower_bound(columns.begin(), columns.end(), std::string_view(column.name), name_less<Column>());
  if (at != columns.end() && at->name == column.name) {
    *at = std::move(column);
  } else {
    columns.insert(at, std::move(column));
  }
}

template <class Column>
void remove_named(std::vector<Column>& columns, std::string_view name) {
  auto at = std::lower_bound(columns.begin(), columns.end(), name, name_less<Column>());
  if (at != columns.end() && at->name == name) columns.erase(at);
}

// The pointer leads into `columns`, so it lasts only until that vector is next changed. Null when
// the name is absent.
template <class Column>
const Column* find_named(const std::vector<Column>& columns, std::string_view name) {
  auto at = std::lower_bound(columns.begin(), columns.end(), name, name_less<Column>());
  return at != columns.end() && at->name == name ? &*at : nullptr;
}

// Sorted by name with one column per name: of columns sharing a name, the
// last one given (as a series of puts would leave it).
template <class Column>
void sort_keeping_last(std::vector<Column>& columns) {
  // Stability makes the last of a run of equal names the last one given: b1, a1, b2 sorts to a1,
  // b1, b2, and the loop keeps a1 and b2.
  std::stable_sort(columns.begin(), columns.end(),
                   [](const Column& a, const Column& b) { return a.name < b.name; });
  size_t out = 0;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i + 1 < columns.size() && columns[i + 1].name == columns[i].name) continue;
    // Skips moving a column onto itself, which could empty it.
    if (out != i) columns[out] = std::move(columns[i]);
    ++out;
  }
  columns.erase(columns.begin() + static_cast<std::ptrdiff_t>(out), columns.end());
}

// `columns` (sorted by name) without the names in either sorted list.
template <class Column, class A, class B>
void drop_names_in(std::vector<Column>& columns, const std::vector<A>& a, const std::vector<B>& b) {
  // Both lists are binary searched, so they must be sorted before this is called.
  std::erase_if(columns, [&](const Column& c) { return find_named(a, c.name) || find_named(b, c.name); });
}

// Two lists sorted by name, with no name in both, as one sorted list.
template <class Column>
void merge_sorted(std::vector<Column>& into, std::vector<Column> more) {
  if (more.empty()) return;
  // Kept as an offset because the insert may reallocate and invalidate iterators.
  const auto middle = static_cast<std::ptrdiff_t>(into.size());
  into.insert(into.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  std::inplace_merge(into.begin(), into.begin() + middle, into.end(),
                     [](const Column& a, const Column& b) { return a.name < b.name; });
}

template <class Column>
std::vector<std::string> names_of(const std::vector<Column>& columns) {
  std::vector<std::string> names;
  names.reserve(columns.size());
  for (const Column& c : columns) names.push_back(c.name);
  return names;
}

// The position of the first name that equals an earlier one, or the size.
// Found by sorting, so the cost stays n log n whatever the names.
size_t first_repeat(const std::vector<std::string_view>& names) {
  std::vector<size_t> order(names.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Equal names stay in position order, so each entry after the first of a run is a repeat. For x,
  // y, y, x the order is 0, 3, 1, 2; the repeats are 3 and 2, and the smaller, 2, is returned.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return names[a] < names[b]; });
  size_t first = names.size();
  for (size_t k = 1; k < order.size(); ++k)
    if (names[order[k]] == names[order[k - 1]]) first = std::min(first, order[k]);
  return first;
}

// A design key cell as shown in the duplicate-combination message.
void append_quoted(std::string& out, std::string_view cell) {
  out.push_back('"');
  size_t i = 0;
  while (i < cell.size()) {
    auto c = static_cast<unsigned char>(cell[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

}  // namespace

bool is_reserved_column_name(std::string_view name) {
  return name == "read_id" || name == "batch_idx" || name == "row_idx" || name == "member_idx";
}

void sort_index_entries(std::vector<ReadIndexEntry>& entries) {
  auto less = [](const ReadIndexEntry& x, const ReadIndexEntry& y) { return index_order_less(x, y); };
  // Input already in order costs one linear pass; otherwise entries that compare equal keep their
  // given order.
  if (!std::is_sorted(entries.begin(), entries.end(), less)) std::stable_sort(entries.begin(), entries.end(), less);
}

Sidecar::Sidecar(std::vector<ReadIndexEntry> entries) { set_index_entries(std::move(entries)); }

void Sidecar::set_index_entries(std::vector<ReadIndexEntry> entries) {
  sort_index_entries(entries);
  index_entries = std::move(entries);
}

void Sidecar::set_signal_batch_rows(const std::vector<uint64_t>& rows) {
  // An empty list leaves the earlier value in place rather than clearing it.
  if (!rows.empty()) signal_batch_rows = batch_row_runs(rows);
}

void Sidecar::put_annotation(AnnotationColumn column) {
  // The other list is cleared of the name first, while `column.name` is still there to read: the
  // next line moves the column away.
  remove_named(scores, column.name);
  put_sorted(annotations, std::move(column));
}

void Sidecar::put_score(ScoreColumn column) {
  remove_named(annotations, column.name);
  put_sorted(scores, std::move(column));
}

void Sidecar::put_columns(std::vector<AnnotationColumn> labels, std::vector<ScoreColumn> new_scores) {
  // Both new lists must be sorted and free of repeats before the searches and merges below. With
  // labels a, b and a score b, label b is dropped and only a joins the annotations.
  sort_keeping_last(labels);
  sort_keeping_last(new_scores);
  // Every label is put before every score: a score column wins over a label
  // column of its name, old or new.
  std::erase_if(labels, [&](const AnnotationColumn& c) { return find_named(new_scores, c.name); });
  // Both old lists lose every incoming name, so a column can change kind and the merges never meet
  // a name twice.
  drop_names_in(annotations, labels, new_scores);
  drop_names_in(scores, labels, new_scores);
  merge_sorted(annotations, std::move(labels));
  merge_sorted(scores, std::move(new_scores));
}

std::vector<std::string> Sidecar::annotation_names() const { return names_of(annotations); }
std::vector<std::string> Sidecar::score_names() const { return names_of(scores); }
const AnnotationColumn* Sidecar::annotation(std::string_view name) const {
  return find_named(annotations, name);
}
const ScoreColumn* Sidecar::score(std::string_view name) const { return find_named(scores, name); }

// Without a name, the choice is made only when there is exactly one annotation; none or several is
// an error. The pointer leads into `annotations`, so a later put may invalidate it.
Result<const AnnotationColumn*> Sidecar::choose_annotation(const std::optional<std::string>& name,
                                                          std::string_view source) const {
  if (name) {
    if (const AnnotationColumn* column = annotation(*name)) return column;
    return fail(err::Parse{
        fmt::format("no annotation '{}' in {} (available: {})", *name, source, join_names(annotation_names()))});
  }
  if (annotations.size() == 1) return &annotations.front();
  if (annotations.empty()) return fail(err::Parse{fmt::format("{} has no annotations (index only)", source)});
  return fail(err::Parse{
      fmt::format("{} has multiple annotations ({}); specify one by name", source, join_names(annotation_names()))});
}

Result<const ScoreColumn*> Sidecar::choose_score(std::string_view name, std::string_view source) const {
  if (const ScoreColumn* column = score(name)) return column;
  // A name that exists as the other kind gets its own message, since a list of score columns would
  // not explain the miss.
  if (annotation(name))
    return fail(err::Parse{fmt::format("'{}' in {} is a label column, not a score column", name, source)});
  return fail(
      err::Parse{fmt::format("no score column '{}' in {} (available: {})", name, source, join_names(score_names()))});
}

std::string join_names(const std::vector<std::string>& names) {
  // Fills the "available:" part of messages when there is nothing to list.
  if (names.empty()) return "none";
  return fmt::format("{}", fmt::join(names, ", "));
}

// Checks column names before rows and stops at the first fault. Value cells are only counted, and
// may be empty; key cells may not, and their combination must be unique across rows.
Status Design::validate() const {
  if (key_columns.empty()) return fail(err::Parse{"design has no key columns"});
  if (value_columns.empty()) return fail(err::Parse{"design has no value columns"});
  std::vector<std::string_view> names(key_columns.begin(), key_columns.end());
  names.insert(names.end(), value_columns.begin(), value_columns.end());
  // The first fault in column order: a bad name, or a name seen before.
  const size_t repeat = first_repeat(names);
  // The name test precedes the repeat test, so an empty or reserved name given twice is reported
  // as invalid at its first position, not as a duplicate.
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i].empty() || is_reserved_column_name(names[i]))
      return fail(err::Parse{fmt::format("'{}' is not a valid design column name", names[i])});
    if (i == repeat) return fail(err::Parse{fmt::format("duplicate design column '{}'", names[i])});
  }
  size_t k = key_columns.size(), width = k + value_columns.size();
  // Holds views into `rows`, not copies, which is enough because the rows stay unchanged during
  // the check.
  std::set<std::vector<std::string_view>> keys;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    // Must come before the key is cut out: in a row with fewer than `k` cells, `row.begin() + k`
    // would lie past the end. Messages count rows from 1.
    if (row.size() != width)
      return fail(err::Parse{fmt::format("design row {} has {} cells, expected {}", i + 1, row.size(),
                                         width)});
    std::vector<std::string_view> key(row.begin(), row.begin() + static_cast<ptrdiff_t>(k));
    for (std::string_view cell : key)
      if (cell.empty()) return fail(err::Parse{fmt::format("design row {} has an empty key cell", i + 1)});
    if (keys.contains(key)) {
      std::string shown = "[";
      for (size_t j = 0; j < k; ++j) {
        if (j) shown += ", ";
        append_quoted(shown, key[j]);
      }
      shown += "]";
      return fail(err::Parse{fmt::format("duplicate design key combination {}", shown)});
    }
    keys.insert(std::move(key));
  }
  return ok();
}

Pod5Error sidecar_error(std::string text) { return err::Parse{std::move(text)}; }
std::string corrupt_sidecar_text(std::string_view arrow_text) {
  return fmt::format("corrupt .p5s: {}", arrow_text);
}
Pod5Error corrupt_sidecar_error(std::string_view arrow_text) {
  return err::Parse{corrupt_sidecar_text(arrow_text)};
}
std::string read_id_column_type_text() { return ".p5s read_id column is not FixedSizeBinary(16)"; }
Pod5Error design_metadata_error(std::string_view json_text) {
  return err::Parse{fmt::format("invalid design metadata in .p5s: {}", json_text)};
}

}  // namespace marrowfin
