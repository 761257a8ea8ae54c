#include "core/pod5/sidecar/model.hpp"

#include <algorithm>
#include <cstring>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace marrowfin {
namespace {

template <class Column>
void put_sorted(std::vector<Column>& columns, Column column) {
  auto at = std::lower_bound(columns.begin(), columns.end(), column.name,
                             [](const Column& c, const std::string& n) { return c.name < n; });
  if (at != columns.end() && at->name == column.name) {
    *at = std::move(column);
  } else {
    columns.insert(at, std::move(column));
  }
}

template <class Column>
void remove_named(std::vector<Column>& columns, const std::string& name) {
  std::erase_if(columns, [&](const Column& c) { return c.name == name; });
}

template <class Column>
const Column* find_named(const std::vector<Column>& columns, std::string_view name) {
  for (const Column& c : columns)
    if (c.name == name) return &c;
  return nullptr;
}

template <class Column>
std::vector<std::string> names_of(const std::vector<Column>& columns) {
  std::vector<std::string> names;
  names.reserve(columns.size());
  for (const Column& c : columns) names.push_back(c.name);
  return names;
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
  auto less = [](const ReadIndexEntry& x, const ReadIndexEntry& y) {
    return read_id_key(x.read_id) < read_id_key(y.read_id);
  };
  std::pair<uint64_t, uint64_t> previous{0, 0};
  for (const ReadIndexEntry& e : entries) {
    auto key = read_id_key(e.read_id);
    if (key < previous) {
      std::stable_sort(entries.begin(), entries.end(), less);
      return;
    }
    previous = key;
  }
}

Sidecar::Sidecar(std::vector<ReadIndexEntry> entries) { set_index_entries(std::move(entries)); }

void Sidecar::set_index_entries(std::vector<ReadIndexEntry> entries) {
  sort_index_entries(entries);
  index_entries = std::move(entries);
}

void Sidecar::set_signal_batch_rows(const std::vector<uint64_t>& rows) {
  if (!rows.empty()) signal_batch_rows = batch_row_runs(rows);
}

void Sidecar::put_annotation(AnnotationColumn column) {
  remove_named(scores, column.name);
  put_sorted(annotations, std::move(column));
}

void Sidecar::put_score(ScoreColumn column) {
  remove_named(annotations, column.name);
  put_sorted(scores, std::move(column));
}

std::vector<std::string> Sidecar::annotation_names() const { return names_of(annotations); }
std::vector<std::string> Sidecar::score_names() const { return names_of(scores); }
const AnnotationColumn* Sidecar::annotation(std::string_view name) const {
  return find_named(annotations, name);
}
const ScoreColumn* Sidecar::score(std::string_view name) const { return find_named(scores, name); }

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
  if (annotation(name))
    return fail(err::Parse{fmt::format("'{}' in {} is a label column, not a score column", name, source)});
  return fail(
      err::Parse{fmt::format("no score column '{}' in {} (available: {})", name, source, join_names(score_names()))});
}

std::string join_names(const std::vector<std::string>& names) {
  if (names.empty()) return "none";
  return fmt::format("{}", fmt::join(names, ", "));
}

Status Design::validate() const {
  if (key_columns.empty()) return fail(err::Parse{"design has no key columns"});
  if (value_columns.empty()) return fail(err::Parse{"design has no value columns"});
  std::vector<std::string_view> seen;
  for (const auto* list : {&key_columns, &value_columns}) {
    for (const std::string& name : *list) {
      if (name.empty() || is_reserved_column_name(name))
        return fail(err::Parse{fmt::format("'{}' is not a valid design column name", name)});
      if (std::find(seen.begin(), seen.end(), name) != seen.end())
        return fail(err::Parse{fmt::format("duplicate design column '{}'", name)});
      seen.push_back(name);
    }
  }
  size_t k = key_columns.size(), width = k + value_columns.size();
  std::set<std::vector<std::string_view>> keys;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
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
Pod5Error corrupt_sidecar_error(std::string_view arrow_text) {
  return err::Parse{fmt::format("corrupt .p5s: {}", arrow_text)};
}
Pod5Error read_id_column_type_error() { return err::Parse{".p5s read_id column is not FixedSizeBinary(16)"}; }
Pod5Error design_metadata_error(std::string_view json_text) {
  return err::Parse{fmt::format("invalid design metadata in .p5s: {}", json_text)};
}

}  // namespace marrowfin
